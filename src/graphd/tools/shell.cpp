#include "graphd/tools/shell.h"

#include <cstdlib>
#include <iostream>
#include <iterator>

#include "graphd/tools/plain_format.h"
#include "graphd/tools/script.h"
#include "platform/neo4j/driver.h"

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

class ShellError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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
    std::optional<neo::Transaction> tx;
    for (const ScriptItem& item : items) {
      if (item.kind == ScriptItem::Kind::kCommand) {
        const std::string word = item.text.substr(0, item.text.find_first_of(" \t"));
        if (word == ":begin") {
          if (tx && tx->is_open()) throw ShellError("There is already an open transaction");
          tx.reset();
          tx.emplace(session.begin_transaction());
        } else if (word == ":commit") {
          if (!tx || !tx->is_open()) throw ShellError("There is no open transaction to commit");
          tx->commit();
          tx.reset();
        } else if (word == ":rollback") {
          if (!tx || !tx->is_open()) throw ShellError("There is no open transaction to rollback");
          tx->rollback();
          tx.reset();
        } else if (word == ":exit") {
          break;
        } else {
          throw ShellError("Could not find command " + word + ", use :help to see available commands");
        }
        continue;
      }
      neo::Result result = tx && tx->is_open() ? tx->run(item.text) : session.run(item.text);
      print_result(result, out);
    }
    // A transaction left open at the end of the script is rolled back, as on exit.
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
