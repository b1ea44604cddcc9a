// A local Consul agent for end-to-end tests and the demo. Prints the address to configure
// (consul.address) on its first line of standard output and serves until SIGTERM or SIGINT.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "consul_server/consul_server.h"

// Turns the options into a ConsulServer, fills its store, starts it and waits for a signal. The
// exit code is 0 after a signal or --help, 1 when the server cannot start, and 2 for bad arguments
// or an unreadable --put file.
int main(int argc, char** argv) {
  using norvane::testing::ConsulServer;
  ConsulServer::Options options;
  std::vector<std::string> puts;
  bool fail = false;
  CLI::App app{"Local Consul agent (KV and status endpoints) for tests"};
  app.add_option("--token", options.required_token, "ACL token that KV requests must carry");
  app.add_option("--datacenter", options.datacenter, "datacenter name (default dc1)");
  app.add_option("--tls-dir", options.tls_dir,
                 "serve HTTPS; test certificates are written to this existing directory "
                 "(ca.pem, server.pem, server-key.pem, client.pem, client-key.pem)");
  app.add_flag("--require-client-cert", options.require_client_cert,
               "with --tls-dir: require a client certificate signed by ca.pem");
  app.add_option("--unix", options.unix_socket_path, "serve on this Unix socket");
  app.add_option("--put", puts, "KEY=FILE: store the file's content under KEY before serving");
  app.add_flag("--fail", fail, "answer every request with 500");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  if (!options.tls_dir.empty() && !options.unix_socket_path.empty()) {
    std::cerr << "--tls-dir and --unix exclude each other\n";
    return 2;
  }
  if (!options.tls_dir.empty()) options.transport = ConsulServer::Transport::kHttps;
  if (!options.unix_socket_path.empty()) options.transport = ConsulServer::Transport::kUnix;

  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // Threads inherit this mask, so neither signal can end the process through a server thread, and
  // one that arrives during startup stays pending until sigwait.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  ConsulServer server(options);
  for (const std::string& put : puts) {
    // Splits at the first =, so the file name may contain one but the key may not: a/b=x=y stores
    // the file x=y under a/b. Without any =, the empty file name fails to open and is reported
    // below.
    size_t eq = put.find('=');
    std::ifstream in(eq == std::string::npos ? "" : put.substr(eq + 1), std::ios::binary);
    if (!in) {
      std::cerr << "--put " << put << ": cannot read the file\n";
      return 2;
    }
    std::ostringstream value;
    value << in.rdbuf();
    server.PutValue(put.substr(0, eq), value.str());
  }
  if (fail) server.FailWith(500, "injected failure");
  if (norvane::Status s = server.Start(); !s) {
    std::cerr << "cannot start: " << s.error().message() << "\n";
    return 1;
  }
  // Printed only once Start has succeeded, and flushed by endl, so a parent reading through a pipe
  // can wait for this line and then connect.
  std::cout << server.Url() << std::endl;
  int sig = 0;
  sigwait(&signals, &sig);
  server.Stop();
  return 0;
}
