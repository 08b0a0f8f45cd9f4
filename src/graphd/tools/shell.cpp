#include "graphd/tools/shell.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string_view>

#include "graphd/tools/plain_format.h"
#include "graphd/tools/script.h"
#include "platform/neo4j/driver.h"
#include "platform/error.h"

namespace velmora::graphd::tools {

namespace neo = platform::neo4j;

namespace {

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::move(fallback);
}

// Host and port as the shell names them in its connection message.
std::string host_port(const std::string& address) {
  std::string rest = address;
  if (const auto p = rest.find("://"); p != std::string::npos) rest = rest.substr(p + 3);
  return rest;
}

void print_result(neo::Result& result, std::ostream& out) {
  const std::vector<std::string>& keys = result.keys();
  std::string line;
  if (!keys.empty()) {
    for (std::size_t i = 0; i < keys.size(); ++i) line += (i ? ", " : "") + keys[i];
    out << line << '\n';
  }
  for (const neo::Record& r : result) {
    line.clear();
    for (std::size_t i = 0; i < r.size(); ++i) line += (i ? ", " : "") + plain_text(r[i]);
    out << line << '\n';
  }
  out.flush();
}

class ShellError : public platform::Error {
 public:
  explicit ShellError(const std::string& message) : platform::Error(platform::ErrorKind::command, message) {}
};

bool is_command(const ScriptItem& item, std::string_view word) {
  return item.kind == ScriptItem::Kind::kCommand && item.text.substr(0, item.text.find_first_of(" \t")) == word;
}

// Runs a script's items in order. Its transactions (":begin", statements, ":commit") go to the
// server in groups, several to one server transaction, so that a long script such as a dump
// being replayed waits for a few synced commits instead of one per transaction. A group commits
// whole or not at all, so no failure leaves part of a script transaction in the graph. When the
// server refuses a statement or the commit of a group, the group has been rolled back; its
// transactions then run again one by one, so that the script stops where it would have stopped
// ungrouped, with the same transactions committed before the failing one. The output of a group
// is written once it has committed, and the shell reports success only after its last commit.
class ScriptRunner {
 public:
  ScriptRunner(neo::Session& session, std::ostream& out) : session_(session), out_(out) {}

  void run(const std::vector<ScriptItem>& items) {
    for (std::size_t i = 0; i < items.size();) {
      if (const std::size_t end = group_end(items, i); end > i) {
        i = run_group(items, i, end);
      } else if (run_item(items[i])) {
        ++i;
      } else {
        return;  // :exit
      }
    }
    // A transaction left open at the end of the script is rolled back, as on exit.
  }

 private:
  // A group holds the server's write lock while it runs, so it stays small enough not to keep
  // other writers waiting long (nor to reach the server's timeout of a transaction).
  static constexpr std::size_t kGroupStatements = 256;
  static constexpr std::size_t kGroupBytes = std::size_t{4} << 20;
  static constexpr std::chrono::milliseconds kGroupTime{500};

  // Past the last item of the whole script transactions that start at `from` and fit one group;
  // `from` itself when none does (or a transaction of the script is open).
  std::size_t group_end(const std::vector<ScriptItem>& items, std::size_t from) const {
    if (tx_ && tx_->is_open()) return from;
    std::size_t end = from, statements = 0, bytes = 0;
    while (end < items.size() && is_command(items[end], ":begin")) {
      std::size_t q = end + 1, n = 0, b = 0;
      for (; q < items.size() && items[q].kind == ScriptItem::Kind::kStatement; ++q, ++n) b += items[q].text.size();
      if (q == items.size() || !is_command(items[q], ":commit")) break;
      if (end > from && (statements + n > kGroupStatements || bytes + b > kGroupBytes)) break;
      statements += n;
      bytes += b;
      end = q + 1;
    }
    return end;
  }

  // Runs the script transactions in [from, end) as one server transaction, or as many of them
  // as end within kGroupTime; returns where the next group starts.
  std::size_t run_group(const std::vector<ScriptItem>& items, std::size_t from, std::size_t end) {
    std::ostringstream output;
    std::size_t stop = end;
    try {
      const auto started = std::chrono::steady_clock::now();
      neo::Transaction tx = session_.begin_transaction();
      for (std::size_t k = from; k < end; ++k) {
        if (items[k].kind == ScriptItem::Kind::kStatement) {
          neo::Result result = tx.run(items[k].text);
          print_result(result, output);
        } else if (is_command(items[k], ":commit") && std::chrono::steady_clock::now() - started > kGroupTime) {
          stop = k + 1;
          break;
        }
      }
      tx.commit();
    } catch (const neo::Neo4jError&) {
      for (std::size_t k = from; k < end; ++k) run_item(items[k]);
      return end;
    }
    out_ << output.str();
    out_.flush();
    return stop;
  }

  // One item as cypher-shell runs it; false at ":exit".
  bool run_item(const ScriptItem& item) {
    if (item.kind == ScriptItem::Kind::kStatement) {
      neo::Result result = tx_ && tx_->is_open() ? tx_->run(item.text) : session_.run(item.text);
      print_result(result, out_);
      return true;
    }
    const std::string word = item.text.substr(0, item.text.find_first_of(" \t"));
    if (word == ":begin") {
      if (tx_ && tx_->is_open()) throw ShellError("There is already an open transaction");
      tx_.reset();
      tx_.emplace(session_.begin_transaction());
    } else if (word == ":commit") {
      if (!tx_ || !tx_->is_open()) throw ShellError("There is no open transaction to commit");
      tx_->commit();
      tx_.reset();
    } else if (word == ":rollback") {
      if (!tx_ || !tx_->is_open()) throw ShellError("There is no open transaction to rollback");
      tx_->rollback();
      tx_.reset();
    } else if (word == ":exit") {
      return false;
    } else {
      throw ShellError("Could not find command " + word + ", use :help to see available commands");
    }
    return true;
  }

  neo::Session& session_;
  std::ostream& out_;
  std::optional<neo::Transaction> tx_;
};

}  // namespace

ShellOptions shell_options_from_environment() {
  ShellOptions o;
  o.address = env_or("NEO4J_ADDRESS", env_or("NEO4J_URI", o.address));
  o.user = env_or("NEO4J_USERNAME", o.user);
  o.password = env_or("NEO4J_PASSWORD", "");
  return o;
}

int run_shell(const ShellOptions& options, std::istream& in, std::ostream& out, std::ostream& err) {
  std::string address = options.address;
  if (address.find("://") == std::string::npos) address = "neo4j://" + address;
  try {
    neo::Driver driver(address, neo::basic_auth(options.user, options.password));
    try {
      driver.verify_connectivity();
    } catch (const neo::ServiceUnavailable&) {
      err << "Unable to connect to " << host_port(address)
          << ", ensure the database is running and that there is a working network connection to it.\n";
      return 1;
    }
    std::vector<ScriptItem> items;
    if (options.query) {
      items = split_script(*options.query);
    } else {
      const std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      items = split_script(script);
    }
    neo::Session session = driver.session();
    ScriptRunner(session, out).run(items);
    return 0;
  } catch (const neo::Neo4jError& e) {
    err << e.message() << '\n';
  } catch (const neo::DriverError& e) {
    err << e.message() << '\n';
  } catch (const std::exception& e) {
    err << e.what() << '\n';
  }
  return 1;
}

}  // namespace velmora::graphd::tools
