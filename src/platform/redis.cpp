/*
 * Talks to a Redis server over one hiredis context per Connection, in two ways: command sends one
 * request and waits for its reply, while send writes a whole Pipeline and receive collects the
 * replies in order. A transport failure makes these methods throw RedisError, but an error
 * answered by the server comes back as a Reply. Once the context has err set, they and read_push
 * refuse to use it. Subscriber builds on command and read_push to wait for published messages.
 */
#include "platform/redis.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace velmora::platform::redis {

namespace {

// The parts are split because tv_usec must stay below one million: 1500 ms becomes 1 s and 500000
// us.
timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// Copies the hiredis tree, recursing into arrays, so the caller can free it straight afterwards. A
// null pointer, a nil reply or a type without a case yields a default Reply.
Reply convert(const redisReply* r) {
  Reply out;
  if (r == nullptr) return out;
  switch (r->type) {
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::string;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::error;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::array;
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
      break;
    default: break;
  }
  return out;
}

std::string context_error(redisContext* ctx, const std::string& what) {
  if (ctx == nullptr) return what + ": out of memory";
  return what + ": " + (ctx->errstr[0] ? std::string(ctx->errstr) : std::string("connection failed"));
}

}  // namespace

Connection::Connection(const std::string& host, int port, std::chrono::milliseconds timeout,
                       const std::string& password)
    : timeout_(timeout) {
  ctx_ = redisConnectWithTimeout(host.c_str(), port, to_timeval(timeout));
  if (ctx_ == nullptr || ctx_->err) {
    // The message is built before redisFree because its text is read from the context.
    std::string msg = context_error(ctx_, "cannot connect to Redis at " + host + ":" + std::to_string(port));
    // The destructor does not run when a constructor throws, so the context is released here.
    if (ctx_ != nullptr) redisFree(ctx_);
    ctx_ = nullptr;
    throw RedisError(msg);
  }
  redisSetTimeout(ctx_, to_timeval(timeout));
  if (password.empty()) return;
  Reply auth = command({"AUTH", password});
  // A refused password is an ordinary reply to command, not an exception, so it has to be tested
  // for.
  if (auth.is_error()) {
    redisFree(ctx_);
    ctx_ = nullptr;
    throw RedisError("Redis at " + host + ":" + std::to_string(port) + " refused the password: " + auth.str);
  }
}

Connection::~Connection() {
  if (ctx_ != nullptr) redisFree(ctx_);
}

void Connection::set_timeout(std::chrono::milliseconds timeout) {
  timeout_ = timeout;
  redisSetTimeout(ctx_, to_timeval(timeout));
}

Reply Connection::command(const std::vector<std::string>& argv) {
  if (ctx_->err) throw RedisError(context_error(ctx_, "Redis connection is broken"));
  std::vector<const char*> args;
  std::vector<size_t> lens;
  for (const auto& a : argv) {
    args.push_back(a.data());
    // Explicit lengths let an argument hold spaces or zero bytes.
    lens.push_back(a.size());
  }
  auto* raw = static_cast<redisReply*>(redisCommandArgv(ctx_, static_cast<int>(args.size()), args.data(), lens.data()));
  if (raw == nullptr) throw RedisError(context_error(ctx_, "Redis command failed"));
  Reply out = convert(raw);
  freeReplyObject(raw);
  return out;
}

// Writes only the header of a command; exactly args calls of arg must follow, or the server would
// take the next command's header for an argument.
Pipeline& Pipeline::command(std::size_t args) {
  text_ += '*';
  char buf[24];
  text_.append(buf, std::to_chars(buf, buf + sizeof buf, args).ptr);
  text_ += "\r\n";
  ++commands_;
  return *this;
}

// The length prefix counts bytes, so text may itself contain line breaks.
Pipeline& Pipeline::arg(std::string_view text) {
  text_ += '$';
  char buf[24];
  text_.append(buf, std::to_chars(buf, buf + sizeof buf, text.size()).ptr);
  text_ += "\r\n";
  text_ += text;
  text_ += "\r\n";
  return *this;
}

Pipeline& Pipeline::arg(long long number) {
  // The longest 64-bit number takes 20 characters with its sign, so 24 are enough.
  char buf[24];
  return arg(std::string_view(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, number).ptr - buf)));
}

// For example, GET and k1 become *2, $3, GET, $2, k1, each ended by CR LF.
Pipeline& Pipeline::add(std::initializer_list<std::string_view> argv) {
  command(argv.size());
  for (std::string_view a : argv) arg(a);
  return *this;
}

void Connection::send(const Pipeline& pipeline) {
  if (ctx_->err) throw RedisError(context_error(ctx_, "Redis connection is broken"));
  const std::string_view text = pipeline.text();
  if (redisAppendFormattedCommand(ctx_, text.data(), text.size()) != REDIS_OK)
    throw RedisError(context_error(ctx_, "Redis command failed"));
  // One write may send only part of the buffer; done turns nonzero once it is empty.
  int done = 0;
  do {
    if (redisBufferWrite(ctx_, &done) != REDIS_OK) throw RedisError(context_error(ctx_, "Redis command failed"));
  } while (!done);
}

// count must match the replies still owed: too many ends in a time-out, too few leaves replies
// behind for the next reader. awake is how long, over the whole call, to spin on poll before
// sleeping in it, which spends processor time to notice a reply sooner.
void Connection::receive(std::size_t count, std::vector<Reply>& replies, std::chrono::microseconds awake) {
  if (ctx_->err) throw RedisError(context_error(ctx_, "Redis connection is broken"));
  replies.resize(count);
  const auto awake_until = std::chrono::steady_clock::now() + awake;
  int low_water = 1;
  for (std::size_t i = 0; i < count; ++i) {
    void* raw = nullptr;
    for (;;) {
      // Parsing comes before waiting, since the reply may already be buffered and the socket might
      // then stay silent.
      if (redisGetReplyFromReader(ctx_, &raw) != REDIS_OK)
        throw RedisError(context_error(ctx_, "Redis command failed"));
      if (raw != nullptr) break;
      // Every reply takes at least three bytes, so the kernel need not wake this thread before
      // that many are in for the replies still due: a server that sends a long pipeline's
      // replies piece by piece then wakes it once or twice instead of for every piece.
      const std::size_t buffered = ctx_->reader->len - ctx_->reader->pos;
      const std::size_t due = 3 * (count - i);
      // With 100 replies due and 20 bytes buffered, this asks for 280 bytes. It stays between 1
      // and 65536, and is 1 when the buffer already holds the minimum but the current reply is
      // incomplete.
      const int want = static_cast<int>(std::clamp<std::size_t>(due > buffered ? due - buffered : 1, 1, 1 << 16));
      // The wait is poll's: a read that finds part of it copies that part out and then waits
      // for the whole low-water mark to arrive anew.
      if (want != low_water && ::setsockopt(ctx_->fd, SOL_SOCKET, SO_RCVLOWAT, &want, sizeof want) == 0)
        low_water = want;
      pollfd p{ctx_->fd, POLLIN, 0};
      int ready = 0;
      while (awake.count() > 0 && (ready = ::poll(&p, 1, 0)) == 0 && std::chrono::steady_clock::now() < awake_until) {
      }
      // The time-out applies to each wait anew, not to the call as a whole.
      if (ready <= 0) ready = ::poll(&p, 1, static_cast<int>(timeout_.count()));
      if (ready == 0)
        throw RedisError("Redis command failed: no reply within " + std::to_string(timeout_.count()) + " ms");
      if (redisBufferRead(ctx_) != REDIS_OK) throw RedisError(context_error(ctx_, "Redis command failed"));
    }
    replies[i] = convert(static_cast<redisReply*>(raw));
    freeReplyObject(raw);
  }
  // The mark stays with the socket, so a later short reply would otherwise leave its reader
  // waiting for bytes that are not coming.
  if (low_water != 1) {
    const int one = 1;
    ::setsockopt(ctx_->fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
  }
}

// True also for a broken connection or a partly received reply, so a following receive may throw
// or still wait.
bool Connection::reply_waiting() {
  if (ctx_->err || ctx_->reader->len > ctx_->reader->pos) return true;
  pollfd p{ctx_->fd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

bool Connection::ping() {
  try {
    Reply r = command({"PING"});
    return r.type == Reply::Type::status && r.str == "PONG";
  } catch (const RedisError&) {
    return false;
  }
}

std::optional<Reply> Connection::read_push(std::chrono::milliseconds timeout) {
  if (ctx_->err) throw RedisError(context_error(ctx_, "Redis connection is broken"));
  redisSetTimeout(ctx_, to_timeval(timeout));
  void* raw = nullptr;
  int rc = redisGetReply(ctx_, &raw);
  // Restored before the result is looked at, so that each way out leaves the usual time-out in
  // place.
  redisSetTimeout(ctx_, to_timeval(timeout_));
  if (rc != REDIS_OK) {
    // A read time-out is no failure for a subscriber: nothing arrived yet.
    if (ctx_->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Without clearing this, the next call would treat the quiet connection as broken.
      ctx_->err = 0;
      ctx_->errstr[0] = '\0';
      return std::nullopt;
    }
    throw RedisError(context_error(ctx_, "Redis connection is broken"));
  }
  Reply out = convert(static_cast<redisReply*>(raw));
  freeReplyObject(raw);
  return out;
}

Subscriber::Subscriber(const std::string& host, int port, std::chrono::milliseconds timeout,
                       const std::string& password)
    : conn_(host, port, timeout, password) {}

void Subscriber::subscribe(const std::vector<std::string>& channels) {
  std::vector<std::string> argv{"SUBSCRIBE"};
  argv.insert(argv.end(), channels.begin(), channels.end());
  // For three channels, this reads one confirmation and the loop below reads two.
  Reply first = conn_.command(argv);
  // The first confirmation comes back as the command's reply; the rest arrive as pushes.
  for (size_t i = 1; i < channels.size(); ++i) conn_.read_push(std::chrono::seconds(2));
  if (first.is_error()) throw RedisError("SUBSCRIBE failed: " + first.str);
}

std::optional<Message> Subscriber::next(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Measured afresh on each pass, so skipped pushes such as confirmations do not prolong the
    // wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than a millisecond left counts as none; a zero socket time-out would mean waiting
    // without limit.
    if (left.count() <= 0) return std::nullopt;
    auto reply = conn_.read_push(left);
    if (!reply) return std::nullopt;
    // A published message arrives as three elements: the word message, the channel and the
    // payload.
    if (reply->type == Reply::Type::array && reply->elements.size() == 3 && reply->elements[0].str == "message")
      return Message{reply->elements[1].str, reply->elements[2].str};
  }
}

}  // namespace velmora::platform::redis
