/*
 * Runs the server side of one Bolt connection as a state machine between a byte stream and a query
 * backend. After the handshake, serve reads and decodes one message at a time and passes it to
 * handle, which picks the action from the message tag and state_. Replies gather in out_ and reach
 * the client only on a flush. Open results live in open_ and belong to the backend's current work,
 * so code that resets the backend clears them first. After fail, requests are answered as ignored
 * until a RESET; a refused login or a bad HELLO ends the session instead.
 */
#include "platform/bolt/server_session.h"

#include "platform/bolt/chunking.h"

namespace velmora::platform::bolt {

namespace {

constexpr const char* kInvalidRequest = "Neo.ClientError.Request.Invalid";
constexpr const char* kUnauthorized = "Neo.ClientError.Security.Unauthorized";
constexpr const char* kTransactionTimedOut = "Neo.ClientError.Transaction.TransactionTimedOut";
constexpr const char* kMemoryPoolOutOfMemory = "Neo.TransientError.General.MemoryPoolOutOfMemoryError";

using Clock = ByteStream::Deadline::clock;

// Whole seconds read as seconds, anything else stays in milliseconds: 30000 gives "30 s", 1500
// gives "1500 ms".
std::string seconds_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// An entry of another type counts as absent, so a float under the key yields the fallback too.
std::int64_t int_option(const Map& extra, std::string_view key, std::int64_t fallback) {
  const Value* v = extra.find(key);
  return v && v->is<std::int64_t>() ? v->as_int() : fallback;
}

}  // namespace

ServerSession::ServerSession(ByteStream& stream, QueryBackend& backend, ServerSettings settings)
    : stream_(stream), backend_(backend), settings_(std::move(settings)) {}

// Encodes with the options in force at the time of the call, so a change to options_ affects later
// replies but not those already in out_.
void ServerSession::reply(const Message& m) { append_message(out_, m, options_); }

// The buffer is emptied before the write, so if write_all throws, a later flush cannot send the
// same bytes twice.
void ServerSession::flush() {
  if (out_.empty()) return;
  std::string out;
  out.swap(out_);
  stream_.write_all(out);
}

// The 20 bytes are 4 of magic and 16 of version proposals. With no common version the encoded
// choice is still sent before the session ends.
bool ServerSession::handshake(MessageReader& reader) {
  char hello[20];
  reader.read_raw(hello, sizeof hello);
  if (std::string_view(hello, 4) != std::string_view(kMagic.data(), 4)) return false;
  const auto v = choose_version(std::string_view(hello + 4, 16), settings_.versions);
  stream_.write_all(encode_choice(v));
  if (!v) return false;
  version_ = *v;
  // Starts without the "utc" patch; hello turns it on if a version 4 client asks for it.
  options_ = pack_options_for(version_, false);
  return true;
}

// Has to run again before each message, because logging in, logging off, and starting or ending a
// transaction change which limit and deadline apply.
void ServerSession::apply_limits(MessageReader& reader) const {
  if (authenticated_) {
    reader.set_max_message_bytes(settings_.max_message_bytes);
    // A client that stops inside a message while its transaction runs out is cut off.
    reader.set_deadline(tx_deadline_);
  } else {
    reader.set_max_message_bytes(settings_.max_unauthenticated_message_bytes);
    reader.set_deadline(login_deadline_);
  }
}

void ServerSession::serve() noexcept {
  try {
    // Set before the handshake, so one time-out covers handshake and login together. A time-out of
    // zero leaves the login without a deadline.
    if (settings_.authentication_timeout.count() > 0) login_deadline_ = Clock::now() + settings_.authentication_timeout;
    MessageReader reader(stream_);
    apply_limits(reader);
    if (!handshake(reader)) return;
    std::string bytes;
    while (state_ != State::kDefunct) {
      apply_limits(reader);
      // While a transaction has a deadline, the wait for its next message happens here rather than
      // inside the reader, so an idle client loses the transaction but keeps the connection. The
      // stream is polled only when the reader holds no bytes, since a pipelined message already
      // buffered would not show up there.
      if (tx_deadline_ &&
          (Clock::now() >= *tx_deadline_ || (!reader.has_buffered() && !stream_.wait_readable(*tx_deadline_)))) {
        expire_transaction();
        // Going back to the top hands the reader the cleared deadline before it blocks again.
        continue;
      }
      try {
        if (!reader.next(bytes)) break;
      } catch (const MessageTooLarge& e) {
        fail(kInvalidRequest, std::string("The message is larger than ") + std::to_string(e.limit()) +
                                  " bytes, the most " + (authenticated_ ? "accepted" : "accepted before login"));
        // Leaves the loop for the flush after it, which still delivers the failure before the
        // session ends.
        break;
      }
      Message m;
      try {
        m = decode(bytes, settings_.max_decoded_bytes);
      } catch (const DecodedTooLarge& e) {
        // The bytes are still in step after this error, so the session goes on. One that has
        // already failed answers as it would to any other request.
        if (state_ == State::kFailed)
          reply(ignored());
        else
          fail(kMemoryPoolOutOfMemory,
               std::string("The request was refused: ") + e.what() + ", the memory one transaction may hold.");
        if (!reader.has_buffered()) flush();
        continue;
      } catch (const ProtocolError& e) {
        // The stream can no longer be trusted to be in step.
        fail(kInvalidRequest, std::string("Malformed message: ") + e.what());
        break;
      }
      handle(m);
      // Pipelined requests (RUN and PULL sent together) are answered with one write.
      if (!reader.has_buffered()) flush();
    }
    flush();
  } catch (const std::exception&) {
    // A broken pipe or a malformed frame ends the connection; the backend is reset below.
  }
  open_.clear();
  backend_.reset();
}

// Ends whatever was running and queues the failure. A defunct session stays defunct; any other
// waits in kFailed for a RESET.
void ServerSession::fail(const std::string& code, const std::string& message) {
  open_.clear();
  backend_.reset();
  tx_deadline_.reset();
  reply(failure(code, message));
  if (state_ != State::kDefunct) state_ = State::kFailed;
}

void ServerSession::invalid(const Message& m) {
  fail(kInvalidRequest, "Message " + message_name(m.tag) + " cannot be handled by a session in this state.");
}

// Sends nothing, because the client has no request outstanding that a reply could answer. The flag
// makes handle report the time-out on the next request, and state_ stays as it was until then.
void ServerSession::expire_transaction() {
  open_.clear();
  backend_.reset();
  tx_deadline_.reset();
  tx_expired_ = true;
}

// The order of the checks matters. GOODBYE works in any state, nothing else passes before HELLO,
// and RESET comes ahead of the failed and expired checks because it is the way out of both.
void ServerSession::handle(Message& m) {
  if (m.tag == msg::kGoodbye) {
    state_ = State::kDefunct;
    return;
  }
  if (!hello_done_) {
    if (m.tag != msg::kHello) {
      reply(failure(kInvalidRequest, "The first message must be HELLO"));
      state_ = State::kDefunct;
      return;
    }
    hello(m);
    return;
  }
  if (m.tag == msg::kReset) {
    reset();
    return;
  }
  if (state_ == State::kFailed) {
    reply(ignored());
    return;
  }
  if (tx_expired_) {
    // Cleared first so that the time-out is reported once; after that the session is either ready
    // or failed.
    tx_expired_ = false;
    if (m.tag == msg::kRollback) {
      // Rolled back already, as the client asks.
      state_ = State::kReady;
      reply(success());
      return;
    }
    fail(kTransactionTimedOut,
         "The transaction was rolled back because it stayed open longer than the transaction "
         "time-out of " +
             seconds_text(settings_.transaction_timeout) + "; run it again in a new transaction.");
    return;
  }
  if (state_ == State::kAuthentication) {
    if (m.tag == msg::kLogon && !m.fields.empty() && m.fields[0].is<Map>())
      logon(m.fields[0].as_map());
    else
      invalid(m);
    return;
  }
  try {
    switch (m.tag) {
      case msg::kRun: return run(m);
      case msg::kPull: return stream(m, false);
      case msg::kDiscard: return stream(m, true);
      case msg::kBegin: return begin();
      case msg::kCommit: return finish_transaction(true);
      case msg::kRollback: return finish_transaction(false);
      case msg::kTelemetry: return reply(success());
      case msg::kRoute: return route(m);
      case msg::kLogoff:
        if (state_ != State::kReady) return invalid(m);
        state_ = State::kAuthentication;
        // Brings back the limits for clients not logged in, and makes a later RESET return to
        // authentication instead of ready.
        authenticated_ = false;
        if (settings_.authentication_timeout.count() > 0)
          login_deadline_ = Clock::now() + settings_.authentication_timeout;
        return reply(success());
      default: return invalid(m);
    }
  } catch (const ServerFailure& e) {
    fail(e.code(), e.what());
  } catch (const ConnectionError&) {
    // Must not become a failure reply: the exception leaves serve's loop and ends the session.
    throw;
  } catch (const std::exception& e) {
    // A fault behind the backend is the database's error; the connection itself is sound.
    fail("Neo.DatabaseError.General.UnknownError", e.what());
  }
}

void ServerSession::hello(const Message& m) {
  if (m.fields.empty() || !m.fields[0].is<Map>()) {
    reply(failure(kInvalidRequest, "HELLO needs a map of connection settings"));
    state_ = State::kDefunct;
    return;
  }
  if (settings_.refusal) {
    reply(failure(settings_.refusal->code(), settings_.refusal->what()));
    state_ = State::kDefunct;
    return;
  }
  const Map& extra = m.fields[0].as_map();
  Map meta{{"server", settings_.agent}, {"connection_id", settings_.connection_id}};
  if (version_.major == 4) {
    const Value* patches = extra.find("patch_bolt");
    if (patches && patches->is<List>())
      for (const Value& p : patches->as_list())
        if (p == Value("utc")) {
          options_.utc_datetime = true;
          meta.append("patch_bolt", List{"utc"});
        }
  }
  hello_done_ = true;
  // From 5.1 on the credentials come in a separate LOGON, so the session waits for it. Earlier
  // versions carry them in the HELLO map itself, which is checked right here.
  if (version_ >= Version{5, 1}) {
    meta.append("hints", Map{});
    reply(success(std::move(meta)));
    state_ = State::kAuthentication;
    return;
  }
  if (!authenticate(extra)) return;
  reply(success(std::move(meta)));
  state_ = State::kReady;
}

void ServerSession::logon(const Map& auth) {
  if (!authenticate(auth)) return;
  reply(success());
  state_ = State::kReady;
}

// On false the failure is already queued and the session defunct, so callers just return.
// ServerFailure is caught here because HELLO and LOGON run outside the try block in handle.
bool ServerSession::authenticate(const Map& token) {
  try {
    if (backend_.authenticate(token)) {
      authenticated_ = true;
      login_deadline_.reset();
      return true;
    }
    reply(failure(kUnauthorized, "The client is unauthorized due to authentication failure."));
  } catch (const ServerFailure& e) {
    reply(failure(e.code(), e.what()));
  }
  state_ = State::kDefunct;
  return false;
}

// Takes the message as non-const because the parameters are moved out of it into the backend. The
// reply only names the columns; rows are fetched by a later PULL or DISCARD.
void ServerSession::run(Message& m) {
  const bool in_tx = state_ == State::kTxReady || state_ == State::kTxStreaming;
  if (!in_tx && state_ != State::kReady) return invalid(m);
  if (m.fields.size() < 2 || !m.fields[0].is<std::string>() || !m.fields[1].is<Map>())
    return fail(kInvalidRequest, "RUN needs a query text and a map of parameters");
  std::unique_ptr<QueryCursor> cursor =
      backend_.run(m.fields[0].as_string(), std::move(*m.fields[1].get_if<Map>()), !in_tx);
  List fields;
  for (const std::string& k : cursor->keys()) fields.emplace_back(k);
  Map meta{{"fields", std::move(fields)}, {"t_first", 0}};
  if (in_tx) {
    // If next_qid_ is 4, the client is told 4, the statement is stored under 4 and the counter
    // moves to 5. Several results can be open at once in a transaction, so the client needs the
    // number to choose one.
    meta.append("qid", next_qid_);
    open_.push_back({next_qid_++, std::move(cursor), std::nullopt});
    state_ = State::kTxStreaming;
  } else {
    // Outside a transaction there is a single result, stored under -1, the value stream assumes
    // when the client names none.
    open_.clear();
    open_.push_back({-1, std::move(cursor), std::nullopt});
    state_ = State::kStreaming;
  }
  reply(success(std::move(meta)));
}

// Serves both PULL and DISCARD. n is the batch size, with -1 for all remaining rows, and a qid of
// -1 means the statement opened last.
void ServerSession::stream(const Message& m, bool discard) {
  if (state_ != State::kStreaming && state_ != State::kTxStreaming) return invalid(m);
  const Map& extra = m.map_field(0);
  const std::int64_t n = int_option(extra, "n", -1);
  const std::int64_t qid = int_option(extra, "qid", -1);
  if (n == 0 || n < -1) return fail(kInvalidRequest, "Invalid number of records to fetch");
  auto it = open_.end();
  if (qid == -1) {
    if (!open_.empty()) it = open_.end() - 1;
  } else {
    for (auto i = open_.begin(); i != open_.end(); ++i)
      if (i->qid == qid) it = i;
  }
  if (it == open_.end()) return fail(kInvalidRequest, "No open result for that statement");
  OpenStatement& st = *it;
  bool more = true;
  List row;
  for (std::int64_t i = 0; n == -1 || i < n; ++i) {
    if (!(more = next_row(st, row))) break;
    // Discarded rows are still drawn from the cursor, so it advances just as it would for a PULL.
    if (discard) continue;
    reply(record(std::move(row)));
    row = List();
    // Large results go out as they are produced instead of piling up in memory.
    if (out_.size() > (1u << 16)) flush();
  }
  if (more) {
    // The batch is full; look one row ahead to tell the client whether more will follow.
    List ahead;
    if (next_row(st, ahead)) {
      // With n = 2 and three rows, the third is kept here and becomes the first row of the next
      // request. With exactly two rows the look-ahead finds the end, and the closing summary goes
      // out at once.
      st.ahead = std::move(ahead);
      reply(success(Map{{"has_more", true}}));
      return;
    }
  }
  // The summary must be taken before the erase below, which destroys the cursor.
  Map meta = st.cursor->finish();
  const bool in_tx = state_ == State::kTxStreaming;
  open_.erase(it);
  meta.set("t_last", 0);
  meta.set("db", "neo4j");
  if (!in_tx) {
    meta.set("bookmark", "velmora:bookmark");
    state_ = State::kReady;
  } else if (open_.empty()) {
    // The transaction stays in the streaming state while another of its results is still open.
    state_ = State::kTxReady;
  }
  reply(success(std::move(meta)));
}

// The row kept by a look-ahead comes before anything further from the cursor, which preserves the
// order of rows.
bool ServerSession::next_row(OpenStatement& st, List& row) {
  if (st.ahead) {
    row = std::move(*st.ahead);
    st.ahead.reset();
    return true;
  }
  return st.cursor->next(row);
}

void ServerSession::route(const Message& m) {
  if (state_ != State::kReady) return invalid(m);
  const Map& context = m.map_field(0);
  // Bolt 4.4 and later name the database in a map; 4.3 sent it as a string or null.
  std::string database;
  if (m.fields.size() > 2) {
    if (const auto* name = m.fields[2].get_if<std::string>()) {
      database = *name;
    } else if (m.fields[2].is<Map>()) {
      const Value* db = m.fields[2].as_map().find("db");
      if (db && db->is<std::string>()) database = db->as_string();
    }
  }
  // A configured routing table takes precedence. Otherwise this one server is listed for all three
  // roles, under the address the client says it used or else the advertised one.
  if (settings_.routing_table) return reply(success(Map{{"rt", settings_.routing_table(context, database)}}));
  std::string address = settings_.advertised_address;
  if (const Value* a = context.find("address"); a && a->is<std::string>() && !a->as_string().empty())
    address = a->as_string();
  List servers;
  for (const char* role : {"WRITE", "READ", "ROUTE"})
    servers.emplace_back(Map{{"addresses", List{address}}, {"role", role}});
  Map rt{{"ttl", static_cast<std::int64_t>(settings_.routing_ttl.count())},
         {"db", database.empty() ? std::string("neo4j") : database},
         {"servers", std::move(servers)}};
  reply(success(Map{{"rt", std::move(rt)}}));
}

void ServerSession::begin() {
  if (state_ != State::kReady) return fail(kInvalidRequest, "BEGIN outside of a ready session");
  backend_.begin();
  // Set only once the backend has begun, so a begin that throws leaves no deadline behind. Queries
  // run outside an explicit transaction get none.
  if (settings_.transaction_timeout.count() > 0) tx_deadline_ = Clock::now() + settings_.transaction_timeout;
  state_ = State::kTxReady;
  reply(success());
}

// Open results are read to their end before the commit, so an error in a late row throws first and
// handle turns it into a failure with nothing committed.
void ServerSession::finish_transaction(bool commit) {
  if (state_ != State::kTxReady && state_ != State::kTxStreaming)
    return fail(kInvalidRequest, std::string(commit ? "COMMIT" : "ROLLBACK") + " without a transaction");
  // Results the client never pulled are closed with the transaction.
  for (OpenStatement& s : open_) {
    List row;
    while (next_row(s, row)) {
    }
    s.cursor->finish();
  }
  open_.clear();
  tx_deadline_.reset();
  if (commit) {
    backend_.commit();
    state_ = State::kReady;
    reply(success(Map{{"bookmark", "velmora:bookmark"}}));
  } else {
    backend_.rollback();
    state_ = State::kReady;
    reply(success());
  }
}

// Returns a failed, expired or busy session to a clean start without dropping the connection.
void ServerSession::reset() {
  open_.clear();
  backend_.reset();
  tx_deadline_.reset();
  tx_expired_ = false;
  // A failure before login must not leave the client logged in.
  state_ = authenticated_ ? State::kReady : State::kAuthentication;
  reply(success());
}

}  // namespace velmora::platform::bolt
