// receive, sendResponse and exitConversation: reading and answering the host's reply
// and ending a host conversation.
#include "txrclient_internal.h"

#include "protocol/segments_hdr.h"
#include "protocol/zepamsg_internal.h"
#include "ztk_support.h"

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
#include <optional>
#include <utility>
#include <vector>

using namespace ztk::client;

namespace {

constexpr size_t kReplyPrefixSize = ztk::seg::ReplyPrefix::kSize;
constexpr size_t kConvIdSize = 16;
constexpr int kApplPrefix = 4;

using ztk::FreeDeleter;

// Output segments built so far; deleted with the list unless handed to the caller.
struct OutputGuard {
  ~OutputGuard() {
    if (list == nullptr) return;
    while (ZTKSegment* s = list->removeSegment()) delete s;
    delete list;
  }
  ZTKSegments* list = nullptr;
};

// The messages of one reply, pointing into its frame.
class ReplyMessages {
 public:
  // A new empty message, the last one.
  ZepaMsg* add(uint16_t sequence, ZTKConverter* conv) {
    return messages_.emplace_back(std::make_unique<ZepaMsg>(0, sequence, conv)).get();
  }
  size_t size() const { return messages_.size(); }
  ZepaMsg* at(size_t i) { return messages_[i].get(); }

 private:
  std::vector<std::unique_ptr<ZepaMsg>> messages_;
};

// The reply prefix in place: the total length to the web server's order, the identifier
// to its code page.  False after a failure (recorded as 2008).  The transport hands over
// no reply shorter than its prefix.
bool convertReplyPrefix(ZTKConverter* conv, char* reply, uint32_t* total, ZTKError* err) {
  using ztk::seg::ReplyPrefix;
  const std::span<uint8_t> wire(reinterpret_cast<uint8_t*>(reply), ReplyPrefix::kSize);
  ReplyPrefix prefix;
  ztk::seg::decode(prefix, ztk::seg::kReplyPrefixFields, wire);
  if (conv == nullptr ||
      !ztk::seg::convert(prefix, ztk::seg::kReplyPrefixConverted, *conv, HostToPC, false, err) ||
      err->error() != 0) {
    return fail(err, Code::ConversionFailed);
  }
  ztk::seg::encode(prefix, ztk::seg::kReplyPrefixFields, wire);
  *total = prefix.totalLength;
  return true;
}

// SYNCLEVEL and TRANTYPE as receive reads them, before the reply is read.
struct ReceiveOptions {
  explicit ReceiveOptions(TXRClient& c)
      : syncLevelSet(optionText(c, "SYNCLEVEL") != nullptr),
        confirm(optionIs(c, "SYNCLEVEL", "CONFIRM")),
        tranTypeSet(optionText(c, "TRANTYPE") != nullptr),
        conversation(optionIs(c, "TRANTYPE", "CONVERSATION")) {}
  bool syncLevelSet;
  bool confirm;
  bool tranTypeSet;
  bool conversation;
};

// What the first reply message says about the exchange: the synchronisation flag that
// CONFIRM requires, and the conversation flag and identifier.  False after a record.
bool applyFirstMessage(TXRClient& c, ZepaMsg* msg, const ReceiveOptions& options, ZTKError* err) {
  if (!options.syncLevelSet) return fail(err, Code::SyncLevelNotValid);
  if (options.confirm && msg->getSyncLevel() == 0) return fail(err, Code::ConfirmMessageNotValid);
  if (!options.tranTypeSet) return fail(err, Code::TranTypeNotValid);
  if (!options.conversation) return true;
  if (msg->isConversation() == 0) {
    return c.setStringOption("CONVSTATE", "NOTINCONVERSATION", err) == 0;
  }
  if (c.setStringOption("CONVSTATE", "INCONVERSATION", err) != 0) return false;
  std::unique_ptr<void, FreeDeleter> id(msg->getConvID());
  if (msg->stateData != nullptr) ztk::requireStored(id.get());
  ZTKByteValue value(id.get(), id != nullptr ? static_cast<int>(kConvIdSize) : 0);
  if (id != nullptr) ztk::requireStored(value.data);
  return c.setByteOption("CONVID", &value, err) == 0;
}

// Imports the messages of one reply frame of `total` bytes into `messages`, reading
// nothing past the frame.  False after a record.
bool parseMessages(TXRClient& c, char* reply, uint32_t total, const ReceiveOptions& options,
                   ReplyMessages& messages, ZTKError* err) {
  size_t offset = kReplyPrefixSize;
  uint16_t sequence = 0;
  bool sawLast = false;
  while (!sawLast && offset < total) {
    ++sequence;
    err->logMsg(TRN, "Processing segment of output message.");
    ZepaMsg* msg = messages.add(sequence, c.converter);
    msg->importWire(err, reply + offset, total - offset);
    if (err->error() != 0) return false;
    const size_t size = msg->getExportSize();
    sawLast = msg->last() != 0;
    if (sequence == 1 && !applyFirstMessage(c, msg, options, err)) return false;
    if (size == 0) break;  // cannot advance; reported as incomplete below
    offset += size;
  }
  if (sequence == 0)
    return fail(err, Code::NoApplicationData);  // a bare prefix holds no message at all
  if (!sawLast) return fail(err, Code::ReplyIncomplete);
  return true;
}

// One output segment per reply message, the list named with the first one's MOD name.
ZTKSegments* buildOutput(ReplyMessages& messages, ZTKError* err) {
  OutputGuard out;
  for (size_t i = 0; i < messages.size(); ++i) {
    ZepaMsg* msg = messages.at(i);
    // LL is an unsigned 16-bit field; the getter reads it signed.
    const int ll = static_cast<uint16_t>(msg->getApplDataLength());
    if (ll <= kApplPrefix) {
      record(err, Code::NoApplicationData);
      return nullptr;
    }
    if (out.list == nullptr) {
      // The MOD name as getModName gives it, without a copy on the heap.
      char modName[ztk::zepamsg::kNameWidth + 1] = "";
      if (msg->stateData) ztk::zepamsg::cutName(msg->stateData->descriptorName, modName);
      out.list = new ZTKSegments(modName);
      if (modName[0] != '\0') ztk::requireStored(out.list->name);
    }
    out.list->addSegment(new ZTKSegment(msg->getApplData(), ll - kApplPrefix));
    ztk::requireStored(out.list->last->data);
  }
  return std::exchange(out.list, nullptr);
}

}  // namespace

int TXRClient::receive(ZTKSegments** out, ZTKError* err) try {
  OperationFrame frame(*this, Op::Receive, err);
  ZTKError* e = frame.err();
  if (!frame.proceed() || !frame.admit()) return frame.finish();

  e->logMsg(TRN, "Receiving message from host");
  const ReceiveOptions options(*this);
  applyTransportSettings(*this);
  std::unique_ptr<char, FreeDeleter> reply(transport != nullptr ? transport->recvOut(e) : nullptr);
  if (reply == nullptr) {
    // No reply: the transport recorded why, or nothing: not open, or no storage for it.
    if (e->error() == 0) {
      if (transport != nullptr && transport->connected == 1)
        storageFailure(e);
      else
        record(e, Code::NoReply);
    }
    return frame.finish();
  }
  if (e->error() != 0) return frame.finish();

  ZTKSegments* output = nullptr;
  {
    ReplyMessages messages;
    uint32_t total = 0;
    if (convertReplyPrefix(converter, reply.get(), &total, e) &&
        (total >= kReplyPrefixSize || fail(e, Code::ReplyIncomplete)) &&
        parseMessages(*this, reply.get(), total, options, messages, e)) {
      output = buildOutput(messages, e);
    }
  }  // the reply messages go before the reply buffer they point into

  if (output != nullptr) {
    if (out != nullptr) {
      *out = output;
    } else {
      OutputGuard drop{output};
    }
    frame.succeed(options.confirm);
    // The whole reply is read and nothing is owed: the connection may carry another.
    if (!options.confirm) transport->markReusable();
  } else if (optionIs(*this, "SYNCLEVEL", "CONFIRM")) {
    // The reply was read but is unusable: tell the host.  The NACK runs on a holder of
    // its own so that the records of the failure stay; its failure is added last.
    state = RESPONSE_DUE;
    ZTKError nackErr(nullptr);
    e->logMsg(TRN, "Sending NACK message");
    if (sendResponse(ZTK_NACK, &nackErr) != 0) {
      e->addErr(nackErr.error(), nackErr.errorStr());
    }
    return frame.finish();
  }
  return frame.finish();
} catch (const std::bad_alloc&) {
  return storageFailure(err);
}

int TXRClient::sendResponse(ZTKResponseType type, ZTKError* err) try {
  OperationFrame frame(*this, Op::SendResponse, err);
  ZTKError* e = frame.err();
  if (!frame.proceed() || !frame.admit()) return frame.finish();

  const char* txrName = optionText(*this, "TXRNAME");
  const char* ruName = optionText(*this, "RUNAME");
  if (!allROVAOptionsSet(e)) {
    record(e, Code::RovaOptionsMissing);
  } else if (txrName == nullptr) {
    record(e, Code::TxrNameNotValid);
  } else if (ruName == nullptr) {
    record(e, Code::RuNameNotValid);
  } else if (type != ZTK_ACK && type != ZTK_NACK) {
    record(e, Code::ResponseTypeNotValid);
  } else {
    ZepaMsg message(0, 0, converter);
    ZepaMsg* const msg[] = {&message};
    if (type == ZTK_ACK) {
      e->logMsg(TRN, "Building ACK message");
      message.buildACK(txrName);
    } else {
      e->logMsg(TRN, "Building NACK message");
      message.buildNACK(txrName);
    }
    e->logMsg(TRN, "Sending response message");
    sendFramed(*this, msg, ruName, converter, e);
    if (e->error() == 0) {
      frame.succeed();
      // An acknowledged reply ends the exchange; after a NACK the connection is not kept.
      if (type == ZTK_ACK) transport->markReusable();
    }
  }
  return frame.finish();
} catch (const std::bad_alloc&) {
  return storageFailure(err);
}

int TXRClient::exitConversation(ZTKexitConvType type, ZTKError* err) try {
  OperationFrame frame(*this, Op::ExitConversation, err);
  ZTKError* e = frame.err();
  if (!frame.proceed() || !frame.admit()) return frame.finish();

  const char* txrName = optionText(*this, "TXRNAME");
  const char* ruName = optionText(*this, "RUNAME");
  const char* lterm = optionText(*this, "LTERMOVERRIDE");
  ZTKLNode* id = optionNode(*this, "CONVID");
  if (txrName == nullptr) {
    record(e, Code::TxrNameNotValid);
  } else if (ruName == nullptr) {
    record(e, Code::RuNameNotValid);
  } else if (lterm == nullptr) {
    record(e, Code::LtermOverrideNotValid);
  } else if (id == nullptr || id->data == nullptr) {
    record(e, Code::ConvIdNotValid);
  } else if (type != ZTK_COMMIT && type != ZTK_ABORT) {
    record(e, Code::ReplyClientTypeNotValid);
  } else {
    // The builder reads 16 bytes: a shorter identifier is padded with zeros.
    unsigned char convId[kConvIdSize] = {};
    std::memcpy(convId, id->data, std::min<size_t>(static_cast<size_t>(id->length), kConvIdSize));
    ZepaMsg message(0, 0, converter);
    ZepaMsg* const msg[] = {&message};
    if (type == ZTK_COMMIT) {
      e->logMsg(TRN, "Building Commit exit message");
      message.buildExitCommit(txrName, convId, lterm);
    } else {
      e->logMsg(TRN, "Building Abort exit message");
      message.buildExitAbort(txrName, convId, lterm);
    }
    e->logMsg(TRN, "Sending exit conversation message");
    sendFramed(*this, msg, ruName, converter, e);
    if (e->error() == 0 && setStringOption("CONVSTATE", "NOTINCONVERSATION", e) == 0) {
      frame.succeed();
    }
  }
  return frame.finish();
} catch (const std::bad_alloc&) {
  return storageFailure(err);
}
