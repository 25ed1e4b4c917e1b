// The HTTP/3 connection, in either role, over the in-memory QUIC fake,
// driven by a script of peer actions: raw and well-formed stream data cut in
// pieces, SETTINGS, HEADERS (the CONNECT request or response), capsules,
// datagrams, resets, STOP_SENDING, local closes and the transport ending.
// After every step: every description is safe to log, a session's datagrams
// are those the peer sent for it, in order, within the queue bound, a server
// never holds more live sessions than allowed, and a closed connection
// stays closed.
#include <asio/io_context.hpp>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/log_text.h"
#include "common/utf8.h"
#include "fuzz_check.h"
#include "transport/h3/h3_codec.h"
#include "transport/h3/h3_connection.h"
#include "transport/h3/qpack.h"
#include "transport/h3_fake_quic.h"

using namespace tolvane;
using namespace tolvane::transport;
using namespace tolvane::transport::h3;

namespace {

constexpr std::size_t kMaxQueued = 4;

// No byte that could end a log line or steer a terminal, no bidi control.
void checkLogSafe(const std::string& text) {
  if (std::getenv("TOLVANE_FUZZ_SHOW")) std::fprintf(stderr, "text: %s\n", escapeForLog(text, 4096).c_str());
  FUZZ_CHECK(isValidUtf8(text));
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    FUZZ_CHECK(c >= 0x20 && c != 0x7f);
    if (c == 0xc2 && i + 1 < text.size()) FUZZ_CHECK(static_cast<unsigned char>(text[i + 1]) >= 0xa0);
    if (c == 0xe2 && i + 2 < text.size()) {
      const auto b1 = static_cast<unsigned char>(text[i + 1]), b2 = static_cast<unsigned char>(text[i + 2]);
      FUZZ_CHECK(!(b1 == 0x80 && (b2 == 0x8e || b2 == 0x8f || (b2 >= 0xa8 && b2 <= 0xae))));
      FUZZ_CHECK(!(b1 == 0x81 && b2 >= 0xa6 && b2 <= 0xa9));
    }
  }
}

const char* const kNames[] = {":method", ":protocol", ":scheme", ":authority", ":path", ":status",
                              "sec-webtransport-http3-draft02", "origin", "x"};
const char* const kValues[] = {"CONNECT", "webtransport", "webtransport-h3", "https", "http", "127.0.0.1:4433",
                               "/", "", "200", "101", "404", "2000", "20", "GET", "1"};

class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size), quic_(io_, next() & 1) {
    H3Options options;
    options.isServer = quic_.isServer();
    options.maxSessions = 2;
    options.maxFramePayload = 1024;
    options.maxFieldSectionSize = 1024;
    options.maxPeerStreams = 8;
    options.maxQueuedDatagrams = kMaxQueued;
    options.maxQueuedBytes = 4096;
    h3_ = std::make_shared<H3Connection>(io_.get_executor(), options);
    h3_->onSession = [this](std::shared_ptr<H3Session> session) { sessions_.push_back(std::move(session)); };
    if (!quic_.isServer()) h3_->setConnectTarget("127.0.0.1:4433", "/link");
    quic_.setHandler(h3_);
    h3_->attach(&quic_);
    h3_->onHandshakeCompleted();
    pump();
  }
  ~Script() {
    for (auto& session : sessions_) session->close(0, "");
    sessions_.clear();
    if (!quic_.closed) quic_.closeFromTransport({});
    pump();
  }

  void run() {
    while (at_ < size_) {
      const std::uint8_t op = next();
      switch (op % 11) {
        case 0: streamData(pickStream(), bytes(next() % 64), next() & 1); break;
        case 1: {
          const std::int64_t id = quic_.isServer() ? 2 + 4 * (next() % 3) : 3 + 4 * (next() % 3);
          Bytes control;
          appendVarint(control, next() % 4);  // control, push, encoder, decoder
          const Bytes settings = settingsFrame();
          control.insert(control.end(), settings.begin(), settings.end());
          streamData(id, control, false);
          break;
        }
        case 2: streamData(requestStream(), headersFrame(), next() & 1); break;
        case 3: streamData(requestStream(), capsuleFrame(), next() & 1); break;
        case 4: datagram(); break;
        case 5: h3_->onStreamReset(pickStream(), next()); break;
        case 6: h3_->onStopSending(pickStream(), next()); break;
        case 7: takeSession(); break;
        case 8:
          if (!sessions_.empty()) {
            const std::string reason = text(next() % 16);
            sessions_[next() % sessions_.size()]->close(next(), reason);
          }
          break;
        case 9:
          if (!sessions_.empty()) sessions_.erase(sessions_.begin() + next() % sessions_.size());
          break;
        case 10: {
          quic::CloseInfo info;
          info.kind = next() & 1 ? quic::CloseInfo::Kind::PeerClosed : quic::CloseInfo::Kind::IdleTimeout;
          info.isApplicationError = true;
          info.errorCode = 0x100 + next() % 16;
          info.reason = escapeForLog(text(next() % 16));  // as the QUIC layer hands it over
          quic_.closeFromTransport(info);
          break;
        }
      }
      pump();
      check();
    }
  }

 private:
  std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
  Bytes bytes(std::size_t n) {
    Bytes out;
    while (n-- > 0 && at_ < size_) out.push_back(next());
    return out;
  }
  std::string text(std::size_t n) {
    const Bytes b = bytes(n);
    return std::string(b.begin(), b.end());
  }
  void pump() {
    io_.restart();
    io_.poll();
  }

  std::int64_t pickStream() {
    const std::uint8_t b = next();
    return (b % 4) + 4 * (b / 4 % 6);  // every kind of stream, both initiators
  }
  // Client: our CONNECT stream (0). Server: the peer's request streams.
  std::int64_t requestStream() { return quic_.isServer() ? 4 * (next() % 4) : 0; }

  // Delivers `data` in pieces, the FIN with the last.
  void streamData(std::int64_t id, const Bytes& data, bool fin) {
    const std::uint8_t cuts = next();
    std::size_t at = 0;
    int i = 0;
    do {
      const std::size_t take = (cuts >> (2 * (i++ % 4)) & 3) == 0 ? data.size() - at : std::min<std::size_t>(data.size() - at, 1 + (cuts & 7));
      const bool last = at + take == data.size();
      h3_->onStreamData(id, ByteView(data).subspan(at, take), fin && last);
      at += take;
    } while (at < data.size());
  }

  Bytes settingsFrame() {
    Settings settings;
    const std::uint8_t pick = next();
    if (pick & 1) settings.emplace_back(setting::kEnableConnectProtocol, 1);
    if (pick & 2) settings.emplace_back(setting::kH3Datagram, pick & 0x40 ? 2 : 1);
    if (pick & 4) settings.emplace_back(setting::kEnableWebTransport, 1);
    if (pick & 8) settings.emplace_back(setting::kMaxFieldSectionSize, next());
    if (pick & 16) settings.emplace_back(next(), next());  // anything, duplicates and HTTP/2 ids included
    return encodeSettingsFrame(settings);
  }

  Bytes headersFrame() {
    HeaderList headers;
    const int count = next() % 8;
    for (int i = 0; i < count; ++i) {
      const std::uint8_t n = next(), v = next();
      std::string value = v & 0x80 ? text(v % 8) : kValues[v % std::size(kValues)];
      headers.push_back({kNames[n % std::size(kNames)], std::move(value)});
    }
    const Bytes block = encodeHeaderBlock(headers);
    Bytes out;
    appendTlvHeader(out, frame::kHeaders, block.size());
    out.insert(out.end(), block.begin(), block.end());
    return out;
  }

  // A DATA frame with a capsule: CLOSE with a reason (not always UTF-8), DRAIN, or anything.
  Bytes capsuleFrame() {
    const std::uint8_t kind = next();
    Bytes capsule;
    if (kind % 3 == 0) {
      const std::uint32_t code = next();
      capsule = encodeCloseCapsule(code, text(next() % 24));
      if (kind & 0x80 && capsule.size() > 6) capsule.back() = 0xff;  // not UTF-8 any more
    } else if (kind % 3 == 1) {
      appendTlvHeader(capsule, capsule::kDrainWebTransportSession, 0);
    } else {
      capsule = bytes(next() % 32);
    }
    Bytes out;
    appendTlvHeader(out, frame::kData, capsule.size());
    out.insert(out.end(), capsule.begin(), capsule.end());
    return out;
  }

  void datagram() {
    const std::uint64_t quarter = next() % 4;
    Bytes payload = bytes(next() % 16);
    Bytes wire;
    appendVarint(wire, quarter);
    wire.insert(wire.end(), payload.begin(), payload.end());
    if (next() & 1) wire.resize(next() % (wire.size() + 1));  // cut, perhaps inside its prefix
    // What the session with that quarter id is to receive, if it exists.
    if (const auto prefix = readVarint(wire)) {
      sent_[prefix->value].emplace_back(wire.begin() + static_cast<std::ptrdiff_t>(prefix->length), wire.end());
    }
    h3_->onDatagram(wire);
  }

  void takeSession() {
    if (quic_.isServer() || h3_->outcome() != H3Connection::Outcome::Established) return;
    if (auto session = h3_->takeClientSession()) sessions_.push_back(std::move(session));
  }

  void check() {
    if (wasClosed_) FUZZ_CHECK(h3_->isClosed());
    wasClosed_ = h3_->isClosed();
    if (h3_->isClosed()) {
      FUZZ_CHECK(!h3_->closeDescription().empty());
      checkLogSafe(h3_->closeDescription());
    }
    checkLogSafe(h3_->failure());
    std::size_t live = 0;
    for (const auto& session : sessions_) {
      if (auto ended = session->ended()) {
        checkLogSafe(ended->description);
        FUZZ_CHECK(session->sendDatagram(ByteView{}).has_value());
      } else {
        ++live;
      }
      FUZZ_CHECK(!session->path().empty() && !session->authority().empty());
      std::size_t taken = 0;
      auto& expected = sent_[session->quarterId()];
      while (auto payload = session->tryReceiveDatagram()) {
        ++taken;
        // The oldest may have been dropped for room: skip to this one.
        while (!expected.empty() && expected.front() != *payload) expected.pop_front();
        FUZZ_CHECK(!expected.empty());
        expected.pop_front();
      }
      FUZZ_CHECK(taken <= kMaxQueued);
    }
    if (quic_.isServer()) FUZZ_CHECK(live <= 2);
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
  asio::io_context io_;
  testing::FakeQuic quic_;
  std::shared_ptr<H3Connection> h3_;
  std::vector<std::shared_ptr<H3Session>> sessions_;
  std::map<std::uint64_t, std::deque<Bytes>> sent_;
  bool wasClosed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  Script(data, size).run();
  return 0;
}
