// Shared pieces of the driver tests: a scratch installation found through its own
// registry file, and readers for the driver's result lists.
#ifndef ZTK_TESTS_DRIVER_FIXTURE_H
#define ZTK_TESTS_DRIVER_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <ztk/ZTKDList.h>

#include "scratch_install.h"

namespace ztktest {

namespace fs = std::filesystem;

// A result list taken apart: its name, node names in order and node data by name.  The
// list and its nodes are released.
struct Result {
  std::string name;
  std::vector<std::string> order;
  std::map<std::string, std::string> data;
  std::map<std::string, int> length;
  std::vector<std::pair<std::string, std::string>> fields;  // every node in order

  bool isError() const { return name == "ZTKErrOut"; }
  std::string code() const { return at("ErrCode"); }
  std::string text() const { return at("ErrString"); }
  std::string buffer() const { return at("ErrBuffer"); }
  std::string at(const std::string& key) const {
    auto it = data.find(key);
    return it == data.end() ? std::string("<none>") : it->second;
  }
  // The ErrBuffer records as {code, trimmed text}.
  std::vector<std::pair<int, std::string>> records() const {
    std::vector<std::pair<int, std::string>> out;
    std::string b = buffer();
    for (std::size_t at = 0; at + 100 <= b.size(); at += 100) {
      std::string rec = b.substr(at, 100);
      std::string t = rec.substr(4);
      t.erase(t.find_last_not_of(' ') + 1);
      out.emplace_back(std::stoi(rec.substr(0, 4)), t);
    }
    return out;
  }
};

inline Result takeResult(ZTKDList* list) {
  Result r;
  if (!list) {
    r.name = "<null list>";
    return r;
  }
  r.name = list->name ? list->name : "";
  for (ZTKLNode* n = list->first; n; n = n->next) {
    std::string name = n->name ? n->name : "";
    r.order.push_back(name);
    r.data[name] = n->data ? std::string(n->data, static_cast<std::size_t>(n->length)) : "";
    r.length[name] = n->length;
    r.fields.emplace_back(name, r.data[name]);
  }
  list->deleteAll();
  delete list;
  return r;
}

// The codes of the trace log's error lines, in order.
inline std::vector<int> traceCodes(const std::string& trace) {
  std::vector<int> out;
  static const std::regex line("<< ERROR >> ([0-9]{4}) : ");
  for (auto it = std::sregex_iterator(trace.begin(), trace.end(), line);
       it != std::sregex_iterator(); ++it)
    out.push_back(std::stoi((*it)[1]));
  return out;
}

// Whether `wanted` occurs in `all` in this order, other codes in between.
inline bool containsInOrder(const std::vector<int>& all, const std::vector<int>& wanted) {
  size_t at = 0;
  for (int c : all)
    if (at < wanted.size() && c == wanted[at]) ++at;
  return at == wanted.size();
}

}  // namespace ztktest

#endif
