// Fuzz target: one reply frame as the transport hands it over (12-byte reply prefix, then
// ZEPA messages back to back), walked the way the client's receive walks it: convert the
// prefix, import one message at each offset with the bytes left in the frame, read what
// the client reads, advance by the export size until the last message.
#include <ztk/ZTKConverter.h>
#include <ztk/ZTKError.h>
#include <ztk/ZepaMsg.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

ZTKConverter* hostConverter() {
  static ZTKConverter* conv = [] {
    auto* c = new ZTKConverter((std::string(ZTK_SOURCE_DIR) + "/tables").c_str());
    ZTKError err(nullptr);
    c->open(2, 1, &err);  // U.S. English: control data 819 <-> 37
    return c;
  }();
  return conv;
}

// Reads every byte of a block so that the sanitizers check it.
unsigned touch(const void* p, std::size_t n) {
  unsigned sum = 0;
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) sum += b[i];
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr std::size_t kPrefix = 12;
  if (size < kPrefix) return 0;
  ZTKConverter* conv = hostConverter();
  char* frame = static_cast<char*>(std::malloc(size));
  if (frame == nullptr) return 0;
  std::memcpy(frame, data, size);

  ZTKError err(nullptr);
  uint32_t wireLength = 0;
  uint32_t total = 0;
  std::memcpy(&wireLength, frame, sizeof wireLength);
  conv->convertEL(wireLength, &total, &err);
  char id[8];
  unsigned long n = 0;
  conv->convertControlData(HostToPC, frame + 4, sizeof id, id, sizeof id, &n, &err);
  // The frame holds `size` bytes whatever its length field says.
  const std::size_t end = total < size ? total : size;

  volatile unsigned sink = 0;
  std::size_t offset = kPrefix;
  for (uint16_t seq = 1; err.error() == 0 && offset < end; ++seq) {
    ZepaMsg msg(0, seq, conv);
    msg.importWire(&err, frame + offset, end - offset);
    if (err.error() != 0) break;
    sink = sink + static_cast<unsigned>(msg.last() + msg.getSyncLevel() + msg.isConversation());
    char* mod = msg.getModName();
    if (mod != nullptr) sink = sink + touch(mod, std::strlen(mod));
    std::free(mod);
    void* convId = msg.getConvID();
    if (convId != nullptr) sink = sink + touch(convId, 16);
    std::free(convId);
    const int ll = msg.getApplDataLength();
    if (ll > 4 && msg.getApplData() != nullptr)
      sink = sink + touch(msg.getApplData(), static_cast<std::size_t>(ll - 4));
    const uint16_t used = msg.getExportSize();
    if (used == 0 || msg.last()) break;
    offset += used;
  }
  std::free(frame);
  return 0;
}
