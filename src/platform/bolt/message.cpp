#include "platform/bolt/message.h"

#include <cstdio>

#include "platform/bolt/chunking.h"

namespace velmora::platform::bolt {

std::string message_name(std::uint8_t tag) {
  switch (tag) {
    case msg::kHello: return "HELLO";
    case msg::kGoodbye: return "GOODBYE";
    case msg::kReset: return "RESET";
    case msg::kRun: return "RUN";
    case msg::kBegin: return "BEGIN";
    case msg::kCommit: return "COMMIT";
    case msg::kRollback: return "ROLLBACK";
    case msg::kDiscard: return "DISCARD";
    case msg::kPull: return "PULL";
    case msg::kTelemetry: return "TELEMETRY";
    case msg::kRoute: return "ROUTE";
    case msg::kLogon: return "LOGON";
    case msg::kLogoff: return "LOGOFF";
    case msg::kSuccess: return "SUCCESS";
    case msg::kRecord: return "RECORD";
    case msg::kIgnored: return "IGNORED";
    case msg::kFailure: return "FAILURE";
    default: {
      char buf[8];
      std::snprintf(buf, sizeof buf, "0x%02X", tag);
      return buf;
    }
  }
}

const Map& Message::map_field(std::size_t i) const {
  static const Map empty;
  if (i >= fields.size() || fields[i].is_null()) return empty;
  const Map* m = fields[i].get_if<Map>();
  if (!m) throw ProtocolError(message_name(tag) + " field " + std::to_string(i) + " is not a map");
  return *m;
}

std::string encode(const Message& m, const PackOptions& options) {
  std::string out;
  pack_struct_header(out, m.fields.size(), m.tag);
  for (const Value& f : m.fields) pack(out, f, options);
  return out;
}

Message decode(std::string_view bytes, std::size_t max_decoded_bytes) {
  Unpacker u(bytes, max_decoded_bytes);
  std::size_t count;
  Message m;
  u.struct_header(count, m.tag);
  m.fields.reserve(count);
  for (std::size_t i = 0; i < count; ++i) m.fields.push_back(u.value());
  if (!u.at_end()) throw ProtocolError("trailing bytes after " + message_name(m.tag));
  return m;
}

void append_message(std::string& out, const Message& m, const PackOptions& options) {
  append_chunked(out, encode(m, options));
}

Message hello(Map extra) { return Message{msg::kHello, {std::move(extra)}}; }
Message logon(Map auth) { return Message{msg::kLogon, {std::move(auth)}}; }
Message goodbye() { return Message{msg::kGoodbye, {}}; }
Message reset() { return Message{msg::kReset, {}}; }

Message run(std::string query, Map parameters, Map extra) {
  return Message{msg::kRun, {std::move(query), std::move(parameters), std::move(extra)}};
}

Message begin(Map extra) { return Message{msg::kBegin, {std::move(extra)}}; }
Message commit() { return Message{msg::kCommit, {}}; }
Message rollback() { return Message{msg::kRollback, {}}; }

Message pull(std::int64_t n, std::int64_t qid) {
  Map extra{{"n", n}};
  if (qid != -1) extra.append("qid", qid);
  return Message{msg::kPull, {std::move(extra)}};
}

Message route(Map routing_context, const std::string& database) {
  Map extra;
  if (!database.empty()) extra.append("db", database);
  return Message{msg::kRoute, {std::move(routing_context), List{}, std::move(extra)}};
}

Message discard(std::int64_t n, std::int64_t qid) {
  Map extra{{"n", n}};
  if (qid != -1) extra.append("qid", qid);
  return Message{msg::kDiscard, {std::move(extra)}};
}

Message success(Map metadata) { return Message{msg::kSuccess, {std::move(metadata)}}; }
Message record(List values) { return Message{msg::kRecord, {std::move(values)}}; }

Message failure(std::string code, std::string message) {
  return Message{msg::kFailure, {Map{{"code", std::move(code)}, {"message", std::move(message)}}}};
}

Message ignored() { return Message{msg::kIgnored, {}}; }

Failure failure_of(const Message& m) {
  const Map& meta = m.map_field(0);
  auto text = [&](std::string_view key) -> std::string {
    const Value* v = meta.find(key);
    const std::string* s = v ? v->get_if<std::string>() : nullptr;
    return s ? *s : std::string();
  };
  Failure f{text("code"), text("message")};
  if (f.code.empty()) f.code = text("neo4j_code");
  if (f.message.empty()) f.message = text("description");
  if (f.code.empty()) f.code = "Neo.DatabaseError.General.UnknownError";
  return f;
}

}  // namespace velmora::platform::bolt
