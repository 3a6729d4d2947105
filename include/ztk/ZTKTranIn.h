// ZTKTranIn: the request object of one web request.
//
// The CGI program fills it with the connection and security settings for the host, the
// hidden conversation values and one attribute per form field, calls exportList and hands
// the object to ZTKTran and the returned list to ZTKTran::doTXR.  Nothing here reports an
// error; every setter copies its argument, and a copy that cannot be stored is remembered
// (storageFailed) for doTXR to refuse.
//
// Ownership: the object owns its texts and its attribute list with all nodes in it; the
// destructor releases them.  The list that exportList returns is that very list, so it must
// not be deleted by the caller and lives exactly as long as the request object.
#ifndef ZTK_ZTKTRANIN_H
#define ZTK_ZTKTRANIN_H

#include <ztk/export.h>

class ZTKDList;

class ZTK_EXPORT ZTKTranIn {
 public:
  // All texts start null; `name` (may be null) is copied into tranName.  attrList becomes
  // a new empty list named "ZTKTranI".
  explicit ZTKTranIn(const char* name);
  // Releases every text (the password is wiped first), the attribute list's nodes and the
  // list itself.
  virtual ~ZTKTranIn();
  ZTKTranIn(const ZTKTranIn&) = delete;
  ZTKTranIn& operator=(const ZTKTranIn&) = delete;

  // Returns 0 and does nothing else.
  virtual int execute();
  // Appends the six hidden-value nodes "ConvID", "RUName", "DateTime", "Millisecs",
  // "LPageName", "ZTKTERM" (length = text length + 1, or 0 and no data for an unset value)
  // and returns the attribute list.  A second call appends six more.
  virtual ZTKDList* exportList();

  // Null leaves the field unchanged, "" stores "", otherwise at most 8 characters.
  void setUser(const char* value);
  void setGroup(const char* value);
  void setPassword(const char* value);
  // Null leaves the field unchanged, otherwise a full copy ("" included).
  void setHost(const char* value);
  void setPort(const char* value);
  void setTXR(const char* value);
  void setRUname(const char* value);
  // Null or "" clears the field, otherwise a full copy.  setInLPageName with a non-empty
  // name also renames the attribute list to a copy of it.
  void setInLPageName(const char* value);
  void setConvIDFN(const char* value);
  void setDateTime(const char* value);
  void setMillisecs(const char* value);
  void setZtkTerm(const char* value);

  // Replaces the value of the attribute `name` in place (length without terminator), or
  // appends a new one; a null or empty value gives a node of length 0 without data.  A
  // null name is ignored.
  void setAttr(const char* name, const char* value);
  // The data of the attribute `name` (not a copy), or null when there is none.
  char* getAttr(const char* name);

  // The fields themselves (not copies), null when unset.
  char* getTranName() { return tranName; }
  char* getHost() { return host; }
  char* getPort() { return port; }
  char* getTXR() { return txrName; }
  char* getRUName() { return ruName; }
  char* getUser() { return user; }
  char* getGroup() { return group; }
  char* getPassword() { return password; }
  char* getConvIDFN() { return convIDFN; }
  // 1 once a copy of the constructor, a setter, setAttr or exportList could not be stored
  // (the value is then missing); ZTKTran::doTXR refuses such a request with 1004.
  int storageFailed() const { return copyFailed ? 1 : 0; }

  char* tranName;      // name of the request; names its trace file
  char* user;          // host user ID, at most 8 characters
  char* group;         // host group, at most 8 characters
  char* host;          // host name of the ROVA server
  char* port;          // port of the ROVA server, as text
  char* txrName;       // name of the TXR system
  char* ruName;        // RU name
  char* inLPageName;   // input LPAGE name; also names the attribute list
  char* convIDFN;      // conversation file name, hidden field "ConvID"
  char* dateTime;      // conversation time stamp, hidden field "DateTime"
  char* millisecs;     // its milliseconds, hidden field "Millisecs"
  char* ztkTerm;       // conversation control value, hidden field "ZTKTERM"
  char* password;      // host password, at most 8 characters
  ZTKDList* attrList;  // form attributes, then the hidden values; owned

 private:
  bool copyFailed;
};

#endif
