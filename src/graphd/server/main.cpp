// velmora-graphd: the embedded graph server and its tools.
//   serve  --data DIR [--port P] [--listen ADDR] [--auth-file FILE] [--max-connections N]
//          [--auth-timeout SECONDS] [--transaction-timeout SECONDS] [--transaction-memory-max SIZE]
//          [--tls-cert FILE --tls-key FILE]
//   shell  [-a ADDRESS] [-u USER] [--format plain] [QUERY]   (password: NEO4J_PASSWORD)
//   admin  dump --data DIR --to FILE | load --data DIR --from FILE [--overwrite-destination] [--allow-unverified]
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdint>
#include <iostream>

#include <CLI/CLI.hpp>

#include "graphd/server/serve.h"
#include "graphd/tools/admin.h"
#include "graphd/tools/shell.h"

namespace {

// These two convert between the limits' milliseconds and the seconds the command line takes.
// Rounding, not truncating, keeps a product that lands just under a whole number from losing a
// millisecond; 2.5 gives 2500 ms.
double seconds(std::chrono::milliseconds d) { return static_cast<double>(d.count()) / 1000.0; }
std::chrono::milliseconds milliseconds(double seconds) {
  return std::chrono::milliseconds(std::llround(seconds * 1000.0));
}

}  // namespace

// Declares the options of every subcommand, parses once, then runs the one chosen and returns its
// exit status. The options are bound to the locals by reference, so these hold defaults until the
// parse and must outlive it.
int main(int argc, char** argv) {
  namespace server = velmora::graphd::server;
  namespace tools = velmora::graphd::tools;

  CLI::App app{"velmora-graphd: the embedded graph database server"};
  app.require_subcommand(1);

  server::ServeOptions serve;
  // Shared by serve, dump and load: one run parses just one of them, so they cannot overwrite each
  // other's value.
  std::string data_dir;
  std::string auth_file;
  CLI::App* serve_cmd = app.add_subcommand("serve", "Serve one database over Bolt");
  serve_cmd->add_option("--data", data_dir, "Database directory")->required();
  serve_cmd->add_option("--port", serve.port, "Bolt port")->capture_default_str();
  serve_cmd->add_option("--listen", serve.listen, "Address to listen on")->capture_default_str();
  serve_cmd->add_option("--auth-file", auth_file, "File holding the password (mode 0600)");
  // Taken from ServerLimits so that the help shows the real defaults, 10000 ms as 10 seconds;
  // converted back after the parse.
  std::size_t max_connections = serve.limits.max_connections;
  double auth_timeout = seconds(serve.limits.authentication_timeout);
  double transaction_timeout = seconds(serve.limits.transaction_timeout);
  serve_cmd->add_option("--max-connections", max_connections, "Connections served at once; more are refused")
      ->check(CLI::Range(std::size_t{1}, std::size_t{100'000}))
      ->capture_default_str();
  // The lower bound is one millisecond, so the time-out cannot round down to zero.
  serve_cmd->add_option("--auth-timeout", auth_timeout, "Seconds a new connection has to log in")
      ->check(CLI::Range(0.001, 86'400.0))
      ->capture_default_str();
  // Zero is within the range because it turns the time-out off; the upper bound, 1e7 seconds, is
  // 1e10 ms and fits the 64-bit count.
  serve_cmd
      ->add_option("--transaction-timeout", transaction_timeout,
                   "Seconds a transaction may run, from BEGIN or from an autocommit statement's start, before it "
                   "is rolled back, even while a statement runs (0: never)")
      ->check(CLI::Range(0.0, 1e7))
      ->capture_default_str();
  // CLI11 takes an empty string as valid and other text as the error to show. The unchecked
  // dereferences of parse_byte_size() after the parse rely on this validator.
  const CLI::Validator byte_size(
      [](std::string& text) {
        return server::parse_byte_size(text) ? std::string() : "not a size in bytes (such as 512m or 2g): " + text;
      },
      "SIZE");
  // The shift turns bytes into whole mebibytes, so 2147483648 becomes "2048m". This text is parsed
  // back even when the option is not given, so a default that is not a whole number of mebibytes
  // would lose its remainder.
  std::string transaction_memory_max = std::to_string(serve.transaction_memory_max >> 20) + "m";
  serve_cmd
      ->add_option(
          "--transaction-memory-max", transaction_memory_max,
          "Memory one transaction may hold, as Neo4j's db.memory.transaction.max (\"512m\", \"2g\"; 0: no limit)")
      ->check(byte_size)
      ->capture_default_str();
  // Empty means not given, which leaves the limit for serve() to derive: 8g when a transaction may
  // hold 2g. A given "0" is different and turns the limit off.
  std::string memory_max;
  serve_cmd
      ->add_option("--memory-max", memory_max,
                   "Memory the whole server may allocate, a backstop behind the transactions' own limit (\"6g\"; "
                   "0: no limit; default: twice --transaction-memory-max and 4g more)")
      ->check(byte_size);

  std::string tls_cert, tls_key;
  CLI::Option* cert_opt =
      serve_cmd->add_option("--tls-cert", tls_cert, "Serve Bolt over TLS with this certificate (PEM)")
          ->check(CLI::ExistingFile);
  CLI::Option* key_opt =
      serve_cmd->add_option("--tls-key", tls_key, "The certificate's private key (PEM)")->check(CLI::ExistingFile);
  // Each needs the other, so giving only one fails in the parse, before anything is opened.
  cert_opt->needs(key_opt);
  key_opt->needs(cert_opt);

  // Read before the parse, so that an address or user given on the command line replaces the one
  // set here.
  tools::ShellOptions shell = tools::shell_options_from_environment();
  std::string format = "plain";
  std::string query;
  CLI::App* shell_cmd = app.add_subcommand("shell", "Run Cypher against a server (password from NEO4J_PASSWORD)");
  shell_cmd->add_option("-a,--address", shell.address, "Server address: bolt:// or neo4j://, +s or +ssc for TLS")
      ->capture_default_str();
  shell_cmd->add_option("-u,--username", shell.user, "User name");
  shell_cmd->add_option("--format", format, "Output format")->check(CLI::IsMember({"plain", "auto"}));
  shell_cmd->add_option("query", query, "Statement to run; without it the script is read from standard input");

  std::string dump_to, load_from;
  tools::LoadOptions load_options;
  CLI::App* admin_cmd = app.add_subcommand("admin", "Dump or load a stopped database");
  // With this, "admin" alone is a parse error, and the dispatch below need only ask about dump and
  // load.
  admin_cmd->require_subcommand(1);
  CLI::App* dump_cmd = admin_cmd->add_subcommand("dump", "Write the whole database to a file");
  dump_cmd->add_option("--data", data_dir, "Database directory")->required();
  dump_cmd->add_option("--to", dump_to, "Dump file")->required();
  CLI::App* load_cmd = admin_cmd->add_subcommand("load", "Replace the database with a dump");
  load_cmd->add_option("--data", data_dir, "Database directory")->required();
  load_cmd->add_option("--from", load_from, "Dump file")->required();
  load_cmd->add_flag("--overwrite-destination", load_options.overwrite, "Replace an existing database");
  load_cmd->add_flag("--allow-unverified", load_options.allow_unverified,
                     "Load a dump that carries no checksum (made before dumps had one): its content is then "
                     "not verified");

  // On a parse error or a request for help, this macro prints the message and returns from main,
  // so the code below sees only values that passed their checks.
  CLI11_PARSE(app, argc, argv);

  if (serve_cmd->parsed()) {
    serve.data_dir = data_dir;
    serve.limits.max_connections = max_connections;
    serve.limits.authentication_timeout = milliseconds(auth_timeout);
    serve.limits.transaction_timeout = milliseconds(transaction_timeout);
    serve.transaction_memory_max = *server::parse_byte_size(transaction_memory_max);
    if (!memory_max.empty()) serve.memory_max = *server::parse_byte_size(memory_max);
    // Copied only when given: an empty path would still make the optional count as set, and
    // serve() tests whether the TLS ones are.
    if (!auth_file.empty()) serve.auth_file = auth_file;
    if (!tls_cert.empty()) serve.tls_certificate = tls_cert;
    if (!tls_key.empty()) serve.tls_key = tls_key;
    return server::serve(serve);
  }
  if (shell_cmd->parsed()) {
    // A shell runs on behalf of the program that started it (a dump being applied, a query): it
    // ends with that program, whatever ended it, rather than go on writing with nobody to tell.
    const pid_t parent = ::getppid();
    // The kernel signals only a parent's death that comes after this call. If the parent ended
    // just before it, the process has a new parent by now, and the second getppid() shows that.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) return 1;
    if (!query.empty()) shell.query = query;
    return tools::run_shell(shell, std::cin, std::cout, std::cerr);
  }
  if (dump_cmd->parsed()) return tools::dump_database(data_dir, dump_to, std::cerr);
  if (load_cmd->parsed()) return tools::load_database(data_dir, load_from, load_options, std::cerr);
  // With a subcommand required at both levels, a parse that succeeds has matched one of the
  // branches above.
  return 2;
}
