// The operation frame shared by the exchange operations, connect, disconnect, send and
// the framing of requests behind the request prefix.
#include "txrclient_internal.h"

#include "protocol/segments_hdr.h"

#include <ztk/TcpZepa.h>
#include <ztk/ZTKConverter.h>
#include <ztk/ZTKDList.h>
#include <ztk/ZTKSegments.h>
#include <ztk/ZepaMsg.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace ztk::client {

OperationFrame::OperationFrame(TXRClient& client, Op op, ZTKError* err)
    : client_(client), row_(transition(op)), err_(holderOrLocal(err, local_)), proceed_(true) {
  err_->reset();
  err_->logEntry(TRN, row_.traceName);
  if (client_.clientType != ZTK_ROVA) {
    record(err_, Code::ClientTypeNotValid);
    proceed_ = false;
  } else if (client_.optionList == nullptr) {
    record(err_, Code::NoStorage);  // the client could not store its options
    proceed_ = false;
  }
}

bool OperationFrame::admit() {
  if ((row_.acceptedIn & bit(static_cast<TXRClientState>(client_.state))) == 0) {
    record(err_, row_.refusal);
    return false;
  }
  if (row_.busyOnEntry) client_.state = BUSY;
  return true;
}

void OperationFrame::succeed(bool confirm) {
  TXRClientState next = row_.onSuccess;
  if (row_.op == Op::Receive && confirm) next = RESPONSE_DUE;
  client_.state = next;
}

int OperationFrame::finish() {
  const int code = err_->error();
  storeReasons(client_, err_, false);
  err_->logExit(TRN, row_.traceName);
  return code;
}

}  // namespace ztk::client

using namespace ztk::client;

namespace {

constexpr size_t kPrefixSize = ztk::seg::RequestPrefix::kSize;
constexpr size_t kMaxRequest = 65535;
constexpr size_t kFirstMessageOverhead = 470;  // all four headers and the LL/ZZ prefix
constexpr size_t kNextMessageOverhead = 36;    // control information and LL/ZZ prefix
constexpr size_t kConvIdSize = 16;
constexpr size_t kNameField = 8;

// The request being framed.  Once the first message is in, it holds the pass ticket, so
// whatever stops the framing, its bytes are wiped before the storage goes back.
class RequestBuffer {
 public:
  RequestBuffer(unsigned char* data, size_t length, ReleaseFn release)
      : data_(data), length_(length), release_(release) {}
  ~RequestBuffer() {
    if (data_ == nullptr) return;
    wipe(data_, length_);
    if (release_ != nullptr) {
      release_(data_, length_);
    } else {
      std::free(data_);
    }
  }
  RequestBuffer(const RequestBuffer&) = delete;
  RequestBuffer& operator=(const RequestBuffer&) = delete;
  unsigned char* get() const { return data_; }
  // Hands the storage on (to the transport, which wipes and frees it).
  unsigned char* release() { return std::exchange(data_, nullptr); }

 private:
  unsigned char* data_;
  size_t length_;
  ReleaseFn release_;
};

// Copies at most `field.size()` characters of `text` over the start of a blank field.
void copyName(char* field, const char* text) {
  std::memcpy(field, text, strnlen(text, kNameField));
}

// Segment sizes the 16-bit wire lengths can carry, and data where a length is claimed:
// the code that refuses them, or none.
std::optional<Code> checkSegments(ZTKSegments* segments) {
  size_t total = kPrefixSize;
  bool first = true;
  for (ZTKSegment* s = segments->first; s != nullptr; s = s->next, first = false) {
    if (s->length < 0 || (s->length > 0 && s->data == nullptr)) return Code::NoTransactionData;
    total +=
        static_cast<size_t>(s->length) + (first ? kFirstMessageOverhead : kNextMessageOverhead);
    if (total > kMaxRequest) return Code::RequestTooLong;
  }
  return std::nullopt;
}

// The capacity of the message of a segment; an empty segment still needs a message with
// its headers, which capacity 0 would not give.
uint16_t capacityFor(const ZTKSegment* s) {
  return static_cast<uint16_t>(std::max<int32_t>(s->length, 1));
}

// Gives `msg` the data of its segment.
void fillFrom(ZepaMsg* msg, const ZTKSegment* s) {
  msg->setApplData(reinterpret_cast<const char*>(s->data), static_cast<uint16_t>(s->length));
}

// The settings that only the first message of a request carries.  False after a record.
bool setUpFirstMessage(ZepaMsg* msg, const char* midName, TXRClient& client, ZTKError* err) {
  msg->setFirst();
  if (midName != nullptr) msg->setMidName(midName);

  const char* txrName = optionText(client, "TXRNAME");
  if (txrName == nullptr) return fail(err, Code::TxrNameNotValid);
  msg->setDestName(txrName);

  const char* lterm = optionText(client, "LTERMOVERRIDE");
  if (lterm == nullptr) return fail(err, Code::LtermOverrideNotValid);
  msg->setLtermName(lterm);

  if (optionText(client, "SYNCLEVEL") == nullptr) return fail(err, Code::SyncLevelNotValid);
  if (optionIs(client, "SYNCLEVEL", "CONFIRM")) msg->setSyncLevel();

  if (optionText(client, "TRANTYPE") == nullptr) return fail(err, Code::TranTypeNotValid);
  if (optionIs(client, "TRANTYPE", "CONVERSATION")) {
    ZTKLNode* id = optionNode(client, "CONVID");
    if (id == nullptr || id->data == nullptr) return fail(err, Code::ConvIdNotValid);
    // A shorter identifier is padded with zeros: the field is always 16 bytes.
    unsigned char convId[kConvIdSize] = {};
    std::memcpy(convId, id->data, std::min<size_t>(static_cast<size_t>(id->length), kConvIdSize));
    msg->setConvID(convId);
    if (optionText(client, "CONVSTATE") == nullptr) return fail(err, Code::ConvStateNotValid);
    if (optionIs(client, "CONVSTATE", "INCONVERSATION")) {
      msg->setConversation();
      msg->setMsgTypeDATA();
    }
  }

  SecInfo security;
  std::memset(&security, ' ', sizeof security);
  const char* user = optionText(client, "USERID");
  if (user == nullptr) return fail(err, Code::UserIdNotValid);
  copyName(security.userId, user);
  const char* group = optionText(client, "GROUP");
  if (group == nullptr) return fail(err, Code::GroupNotValid);
  copyName(security.groupName, group);
  msg->setSecInfo(&security);

  msg->setPassTckt(user, optionText(client, "PASSWORD"), optionText(client, "PASSDATATYPE"));
  if (optionIs(client, "CONNTYPE", "NONPERSISTENT")) msg->setNonPersistentSocket();
  return true;
}

}  // namespace

int TXRClient::connect(ZTKError* err) try {
  OperationFrame frame(*this, Op::Connect, err);
  ZTKError* e = frame.err();
  if (frame.proceed()) {
    if (transport == nullptr) {
      record(e, Code::HostNotValid);
    } else if (frame.admit()) {
      if (!allConnectOptionsSet(e)) {
        record(e, Code::OptionsMissingForConnect);
      } else {
        applyTransportSettings(*this);
        transport->openCon(e, optionText(*this, "HOSTNAME"), optionText(*this, "PORT"));
        if (e->error() != 0) {
          // The transport may count itself open after a refused connect; reset it so
          // that the next connect really connects.
          transport->closeCon();
        } else {
          frame.succeed();
        }
      }
    }
  }
  return frame.finish();
} catch (const std::bad_alloc&) {
  return storageFailure(err);
}

int TXRClient::disconnect(ZTKError* err) try {
  OperationFrame frame(*this, Op::Disconnect, err);
  ZTKError* e = frame.err();
  if (frame.proceed()) {
    if (transport == nullptr) {
      record(e, Code::HostNotValid);
    } else if (frame.admit()) {
      if (optionIs(*this, "CONNTYPE", "PERSISTENT") &&
          optionIs(*this, "TRANTYPE", "CONVERSATION") &&
          optionIs(*this, "CONVSTATE", "INCONVERSATION")) {
        record(e, transition(Op::Disconnect).refusal);
      } else if (optionIs(*this, "CONNTYPE", "PERSISTENT") &&
                 !optionIs(*this, "TRANTYPE", "CONVERSATION")) {
        // Kept for the next transaction when the transport has a pool and the exchange
        // ended cleanly; closed otherwise.
        transport->keepCon();
        frame.succeed();
      } else {
        transport->closeCon();
        frame.succeed();
      }
    }
  }
  return frame.finish();
} catch (const std::bad_alloc&) {
  return storageFailure(err);
}

int TXRClient::send(ZTKSegments* segments, ZTKError* err) try {
  OperationFrame frame(*this, Op::Send, err);
  ZTKError* e = frame.err();
  if (!frame.proceed() || !frame.admit()) return frame.finish();

  if (!rovaOptionsSet(*this, optionText(*this, "TRANTYPE"), e)) {
    record(e, Code::RovaOptionsMissing);
  } else if (segments == nullptr) {
    record(e, Code::NoTransactionData);
  } else if (segments->first == nullptr) {
    record(e, Code::NoSegments);
  } else if (const auto bad = checkSegments(segments)) {
    record(e, *bad);
  } else {
    const char* midName = segments->name;  // read in place: the message keeps a copy
    // The first message lives here; the messages of further segments, rare, on the heap.
    ZTKSegment* seg = segments->first;
    ZepaMsg first(capacityFor(seg), 1, converter);
    fillFrom(&first, seg);
    ZepaMsg* const only[] = {&first};
    std::vector<std::unique_ptr<ZepaMsg>> next;
    std::vector<ZepaMsg*> all;
    std::span<ZepaMsg* const> messages = only;
    if (setUpFirstMessage(&first, midName, *this, e)) {
      e->logMsg(TRN, "Adding ZEPAMsg object for 1st segment");
      uint16_t sequence = 1;
      for (seg = seg->next; seg != nullptr; seg = seg->next) {
        ++sequence;
        if (all.empty()) all.push_back(&first);
        ZepaMsg* msg =
            next.emplace_back(std::make_unique<ZepaMsg>(capacityFor(seg), sequence, converter))
                .get();
        fillFrom(msg, seg);
        all.push_back(msg);
        msg->setMiddle();
        e->logMsg(TRN, "Adding ZEPAMsg object for next segment");
      }
      if (!all.empty()) messages = all;
      messages.back()->setLast();
      const char* ruName = optionText(*this, "RUNAME");
      if (ruName == nullptr) {
        record(e, Code::RuNameNotValid);
      } else {
        const TransportOptions transportSettings = transportOptions(*this);
        sendFramed(*this, messages, ruName, converter, e, &transportSettings);
        if (e->error() == 0) frame.succeed();
      }
    }
  }
  return frame.finish();
} catch (const std::bad_alloc&) {
  return storageFailure(err);
}

void TXRClient::sendZEPAMsg(ZTKDList* messages, int size, const char* ruName, ZTKConverter* conv,
                            ZTKError* err) {
  std::optional<ZTKError> local;
  err = holderOrLocal(err, local);
  // The buffer is sized from the messages themselves: trusting `size` would let a wrong
  // argument write past the buffer or send stale bytes.
  (void)size;
  // The list is consumed: its messages are owned here from now on, the nodes and the list
  // go at once.
  std::vector<std::unique_ptr<ZepaMsg>> owned;
  std::vector<ZepaMsg*> order;
  if (messages != nullptr) {
    while (ZTKLNode* node = messages->removeFirst()) {
      order.push_back(owned.emplace_back(reinterpret_cast<ZepaMsg*>(node->data)).get());
      node->data = nullptr;
      node->length = 0;
      delete node;
    }
    delete messages;
  }
  sendFramed(*this, order, ruName, conv, err);
}

namespace ztk::client {

void sendFramed(TXRClient& client, std::span<ZepaMsg* const> messages, const char* ruName,
                ZTKConverter* conv, ZTKError* err, const TransportOptions* transportSettings,
                ReleaseFn release) {
  if (conv == nullptr) return record(err, Code::NoConverter);
  TcpZepa* transport = client.transport;
  if (transport == nullptr || transport->connected == 0) return record(err, Code::HostNotValid);

  // Sizes are taken before any export (which turns LL to the host's order).
  size_t total = kPrefixSize;
  for (const auto& msg : messages) total += msg->getExportSize();
  if (total > kMaxRequest) return record(err, Code::RequestTooLong);

  // The prefix and the messages' exports fill the request; what a message without a wire
  // area leaves is zeroed below, so that no byte of it can be left over from the heap.
  RequestBuffer buffer(static_cast<unsigned char*>(std::malloc(total)), total, release);
  if (buffer.get() == nullptr) return record(err, Code::NoStorage);
  ztk::seg::RequestPrefix prefix;
  ztk::seg::build(prefix, ztk::seg::kRequestPrefixDefaults);
  prefix.totalLength = static_cast<uint32_t>(total);
  if (ruName != nullptr) std::memcpy(prefix.ruName, ruName, strnlen(ruName, sizeof prefix.ruName));
  if (!ztk::seg::convert(prefix, ztk::seg::kRequestPrefixConverted, *conv, PCToHost, false, err) ||
      err->error() != 0)
    return record(err, Code::ConversionFailed);
  ztk::seg::encode(prefix, ztk::seg::kRequestPrefixFields, std::span(buffer.get(), total));

  size_t offset = kPrefixSize;
  for (const auto& msg : messages) {
    const size_t msgSize = msg->getExportSize();
    const char* wire = msg->exportWire(err);
    if (err->error() != 0) return;
    if (wire == nullptr) continue;  // no wire area: its size is 0
    std::memcpy(buffer.get() + offset, wire, msgSize);
    offset += msgSize;
  }
  if (offset < total) std::memset(buffer.get() + offset, 0, total - offset);
  err->logMsg(TRN, "Sending the message to host");
  if (transportSettings != nullptr) {
    applyTransportSettings(client, *transportSettings);
  } else {
    applyTransportSettings(client);
  }
  // The transport wipes and frees the request once it is written.
  transport->sendIn(err, reinterpret_cast<char*>(buffer.release()), total);
}

}  // namespace ztk::client
