#include "platform/neo4j/session_state.h"

#include "platform/neo4j/errors.h"

namespace velmora::platform::neo4j {

std::unique_ptr<Connection> Pool::acquire() {
  {
    std::lock_guard lock(mu_);
    if (closed_) throw ServiceUnavailable("The driver has been closed");
    while (!idle_.empty()) {
      std::unique_ptr<Connection> c = std::move(idle_.back());
      idle_.pop_back();
      if (!c->stale()) return c;
    }
  }
  return Connection::open(address_, auth_, settings_);
}

void Pool::release(std::unique_ptr<Connection> c) {
  if (!c || c->broken()) return;
  std::unique_lock lock(mu_);
  if (closed_ || idle_.size() >= max_idle_) {
    lock.unlock();
    c->close();
    return;
  }
  idle_.push_back(std::move(c));
}

void Pool::close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
  }
  for (auto& c : idle) c->close();
}

Connection& SessionState::connection() {
  if (closed) throw TransactionError("The session has been closed");
  if (!conn) conn = pool->acquire(database, mode);
  return *conn;
}

void SessionState::drop_if_broken() {
  if (conn && conn->broken()) {
    pool->forget(conn->address());
    conn.reset();
    in_transaction = false;
  }
}

void SessionState::settle() {
  if (open) {
    std::shared_ptr<ResultStream> s = std::move(open);
    open.reset();
    if (!s->done()) s->buffer_all();
  }
}

void SessionState::release_if_idle() {
  if (conn && !in_transaction && !open) pool->release(std::move(conn));
}

Map SessionState::expect_success() {
  bolt::Message m;
  try {
    m = conn->receive();
  } catch (const ServiceUnavailable&) {
    drop_if_broken();
    throw;
  }
  if (m.tag == bolt::msg::kSuccess) return m.map_field(0);
  fail_with(m);
}

void SessionState::fail_with(const bolt::Message& m) {
  const Address address = conn->address();
  conn->recover();
  // The server rolls back a transaction whose statement failed.
  in_transaction = false;
  drop_if_broken();
  release_if_idle();
  if (m.tag != bolt::msg::kFailure)
    throw ServiceUnavailable("Unexpected " + bolt::message_name(m.tag) + " from " + address.text());
  const bolt::Failure f = bolt::failure_of(m);
  // A cluster member that lost its leadership (or a read-only one) takes no writes: the next
  // write is routed to the new leader.
  if (f.code == "Neo.ClientError.Cluster.NotALeader" || f.code == "Neo.ClientError.General.ForbiddenOnReadOnlyDatabase")
    pool->forget_writer(address, database);
  throw_server_error(f.code, f.message);
}

std::shared_ptr<ResultStream> SessionState::run(std::string query, Map parameters, Map extra) {
  settle();
  Connection& c = connection();
  auto stream = std::make_shared<ResultStream>();
  stream->query = query;
  try {
    c.send(bolt::run(std::move(query), std::move(parameters), std::move(extra)));
    c.send(bolt::pull(fetch_size));
    c.flush();
  } catch (const ServiceUnavailable&) {
    drop_if_broken();
    throw;
  }
  Map meta = expect_success();
  auto keys = std::make_shared<std::vector<std::string>>();
  if (const Value* fields = meta.find("fields"); fields && fields->is<List>())
    for (const Value& f : fields->as_list()) keys->push_back(f.is<std::string>() ? f.as_string() : std::string());
  stream->keys = std::move(keys);
  stream->metadata = std::move(meta);
  stream->session = this;
  open = stream;
  stream->fetch_more();
  return stream;
}

void ResultStream::read_batch() {
  SessionState& s = *session;
  for (;;) {
    bolt::Message m;
    try {
      m = s.conn->receive();
    } catch (const ServiceUnavailable&) {
      session = nullptr;
      s.open.reset();
      s.drop_if_broken();
      throw;
    }
    if (m.tag == bolt::msg::kRecord) {
      List values;
      if (!m.fields.empty())
        if (List* l = m.fields[0].get_if<List>()) values = std::move(*l);
      records.emplace_back(keys, std::move(values));
      continue;
    }
    if (m.tag == bolt::msg::kSuccess) {
      Map meta = m.map_field(0);
      const Value* more = meta.find("has_more");
      if (more && more->is<bool>() && more->as_bool()) return;
      for (auto& [k, v] : meta) metadata.set(k, v);
      session = nullptr;
      if (s.open.get() == this) s.open.reset();
      s.release_if_idle();
      return;
    }
    session = nullptr;
    if (s.open.get() == this) s.open.reset();
    s.fail_with(m);
  }
}

void ResultStream::request(const bolt::Message& m) {
  SessionState& s = *session;
  try {
    s.conn->send(m);
    s.conn->flush();
  } catch (const ServiceUnavailable&) {
    session = nullptr;
    s.open.reset();
    s.drop_if_broken();
    throw;
  }
}

bool ResultStream::fetch_more() {
  if (done()) return false;
  SessionState& s = *session;
  // The first batch was asked for together with RUN; later ones need their own PULL.
  if (s.conn->pending() == 0) request(bolt::pull(s.fetch_size));
  read_batch();
  return true;
}

void ResultStream::buffer_all() {
  while (!done()) fetch_more();
}

void ResultStream::discard_rest() {
  records.clear();
  if (done()) return;
  SessionState& s = *session;
  if (s.conn->pending() > 0) read_batch();  // the PULL already on its way
  records.clear();
  if (done()) return;
  request(bolt::discard(-1));
  read_batch();
  records.clear();
}

}  // namespace velmora::platform::neo4j
