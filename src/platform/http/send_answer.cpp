#include "platform/http/send_answer.hpp"

#include <fmt/format.h>

#include <array>
#include <string>
#include <utility>

namespace quillery::http {

const Error& errResponseClosed() {
  static const Error err("response closed");
  return err;
}

namespace detail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

std::string_view connectionToken(bool close, bool http10) {
  if (close && !http10) return "close";
  if (!close && http10) return "keep-alive";
  return {};
}

// The body writer of one produced answer. Holds back up to `threshold` bytes: while the whole
// body fits, the answer can still go out with its length (or be replaced). Past that the head goes
// out, and from then on every `threshold` bytes go out as one chunk (HTTP/1.0: as they are, the
// end of the body being the end of the connection). Each such write waits for the socket, which
// is what holds a producer whose client does not read.
class ProducedBody final : public BodyWriter {
 public:
  ProducedBody(DateCache& date, const Response& res, AnswerFrame frame, size_t threshold,
               StreamGate gate, Transport& out)
      : date_(date), res_(res), frame_(frame), threshold_(threshold), gate_(gate), out_(out) {}
  ~ProducedBody() {
    if (inGate_) --gate_.inFlight;
  }
  ProducedBody(const ProducedBody&) = delete;
  ProducedBody& operator=(const ProducedBody&) = delete;

  asio::awaitable<Status> write(std::string_view piece) override {
    if (refused_ || headDone_ || busy_) co_return std::unexpected(errResponseClosed());
    if (pending_.size() + piece.size() <= threshold_) {
      pending_.append(piece);
      co_return Status{};
    }
    co_return co_await send(piece);
  }

  bool committed() const override { return committed_; }

  asio::awaitable<Status> reserve() override {
    if (refused_ || headDone_ || busy_) co_return std::unexpected(errResponseClosed());
    // The head of a HEAD answer is all it sends: that takes no place.
    if (frame_.head || inGate_) co_return Status{};
    if (!takePlace()) co_return std::unexpected(errResponseClosed());
    co_return Status{};
  }
  // Some of the body was refused (the socket failed: the client left, the server is closing):
  // whatever the producer made of it, the body is not whole.
  bool refused() const { return refused_; }
  // The answer outgrew the threshold while the gate was full: nothing of it went out.
  bool busy() const { return busy_; }
  std::string takeHeldBack() { return std::exchange(pending_, {}); }

  // After a producer that ended well and whose head is out: the rest, and the end of the body.
  asio::awaitable<error_code> finish() {
    if (frame_.head) co_return error_code{};
    std::string sizeLine;
    std::array<asio::const_buffer, 4> pieces;
    size_t n = 0;
    if (!pending_.empty()) {
      if (chunked()) {
        sizeLine = fmt::format("{:x}\r\n", pending_.size());
        pieces[n++] = asio::buffer(sizeLine);
      }
      pieces[n++] = asio::buffer(pending_);
      if (chunked()) pieces[n++] = asio::buffer(kCrlf);
    }
    if (chunked()) pieces[n++] = asio::buffer(kLastChunk);
    if (n == 0) co_return error_code{};
    co_return co_await out_.write(std::span(pieces.data(), n));
  }

 private:
  bool chunked() const { return !frame_.http10; }

  // A place at the gate, or busy_ when there is none.
  bool takePlace() {
    if (gate_.max > 0 && gate_.inFlight >= gate_.max) {
      busy_ = true;
      return false;
    }
    ++gate_.inFlight;
    inGate_ = true;
    return true;
  }

  // Sends what is held back and `piece` after it (the head first, the first time).
  asio::awaitable<Status> send(std::string_view piece) {
    std::string head, sizeLine;
    std::array<asio::const_buffer, 5> pieces;
    size_t n = 0;
    if (!committed_) {
      // Past here the producer holds whatever it reads from while the client takes the answer.
      // The head of a HEAD answer is all it sends: that takes no place.
      if (!frame_.head && !inGate_ && !takePlace()) co_return std::unexpected(errResponseClosed());
      committed_ = true;
      // HTTP/1.0 has no chunks: the body runs until the connection closes, whatever was asked.
      head = serializeHead(date_, res_, chunked() ? Framing::Chunked : Framing::UntilClose, 0,
                           chunked() ? connectionToken(frame_.close, false) : std::string_view());
      pieces[n++] = asio::buffer(head);
    }
    if (!frame_.head) {
      if (chunked()) {
        sizeLine = fmt::format("{:x}\r\n", pending_.size() + piece.size());
        pieces[n++] = asio::buffer(sizeLine);
      }
      pieces[n++] = asio::buffer(pending_);
      pieces[n++] = asio::buffer(piece);
      if (chunked()) pieces[n++] = asio::buffer(kCrlf);
    }
    const std::chrono::milliseconds stallLimit = frame_.head ? kNoLimit : gate_.stallLimit;
    error_code ec = co_await out_.write(std::span(pieces.data(), n), stallLimit);
    pending_.clear();
    refused_ = refused_ || ec;
    // The head of a HEAD answer is all it has: the producer is done.
    headDone_ = frame_.head;
    if (refused_ || headDone_) co_return std::unexpected(errResponseClosed());
    co_return Status{};
  }

  DateCache& date_;
  const Response& res_;
  AnswerFrame frame_;
  static constexpr std::chrono::milliseconds kNoLimit{0};

  size_t threshold_;
  StreamGate gate_;
  Transport& out_;
  std::string pending_;
  bool committed_ = false;
  bool refused_ = false;
  bool headDone_ = false;
  bool busy_ = false;
  bool inGate_ = false;
};

asio::awaitable<AfterAnswer> sendWhole(DateCache& date, const Response& res, AnswerFrame frame,
                                       Transport& out) {
  const bool close = frame.close || wantsClose(res);
  // The head, then the body as it is: a long body is not copied behind its head.
  const std::string head = serializeHead(date, res, Framing::Length, res.body.size(),
                                         connectionToken(close, frame.http10));
  const bool withBody = bodyGoesOut(res, frame.head);
  const std::array<asio::const_buffer, 2> pieces = {asio::buffer(head), asio::buffer(res.body)};
  error_code ec =
      co_await out.write(std::span(pieces.data(), withBody && !res.body.empty() ? 2 : 1));
  if (ec) co_return AfterAnswer::Drop;
  co_return close ? AfterAnswer::Close : AfterAnswer::KeepAlive;
}

}  // namespace

asio::awaitable<AfterAnswer> sendAnswer(DateCache& date, Response& res, AnswerFrame frame,
                                        const Context& ctx, size_t threshold, StreamGate gate,
                                        Transport& out) {
  if (!res.producer || !validStatus(res.status) || !bodyAllowed(res.status)) {
    co_return co_await sendWhole(date, res, frame, out);
  }
  frame.close = frame.close || wantsClose(res);
  ProducedBody body(date, res, frame, threshold, gate, out);
  Produced produced = co_await res.producer(ctx, body);
  if (body.refused()) co_return AfterAnswer::Drop;

  if (!body.committed()) {
    Response whole;
    if (body.busy()) {
      // Whatever the producer made of the refusal, the answer is the server's own.
      whole = serverBusy();
    } else if (produced) {
      whole = Response{res.status, std::move(res.headers), body.takeHeldBack()};
    } else {
      whole = std::move(produced.error());
      whole.producer = nullptr;  // a replacement is sent as it is
    }
    // The caller learns from res which status went out.
    res.status = whole.status;
    co_return co_await sendWhole(date, whole, frame, out);
  }
  // Past the head only the end of the body is missing, and leaving it out is how the client
  // learns that the answer failed. The head of a HEAD answer is complete by itself.
  if (!produced && !frame.head) co_return AfterAnswer::Drop;
  if (error_code ec = co_await body.finish(); ec) co_return AfterAnswer::Drop;
  co_return frame.close || frame.http10 ? AfterAnswer::Close : AfterAnswer::KeepAlive;
}

}  // namespace detail
}  // namespace quillery::http
