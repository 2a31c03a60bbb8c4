// devgateway: the development gateway as a process, for `make run` and the process tests.
//
//   devgateway [--port 26500] [--control-port 26580] [--jobs jobs.json]
//              [--client-id ID --client-secret SECRET [--audience A] [--token-lifetime 300]
//               [--token-port 0]]
//              [--basic-user USER --basic-password PASSWORD]
//              [--tls-cert cert.pem --tls-key key.pem [--tls-client-ca ca.pem]]
//              [--gateway-version 8.8.0]
//
// With --client-id the gateway runs in OAuth mode: a token endpoint on a port of its own (printed
// at start) and bearer checks on every call. With --basic-user it runs in Basic mode: every call
// must carry that user and password. With --tls-cert it speaks TLS, and with --tls-client-ca it
// demands client certificates signed by that CA. --gateway-version is the version its topology
// reports.
//
// gRPC and the control interface listen on 127.0.0.1 only. Control interface (JSON):
//   POST /jobs       one job or a list: {"type", "customHeaders", "variables", "retries",
//                    "bpmnProcessId", "elementId"}; headers and variables as objects or JSON
//                    texts. Answers {"keys": [...]}.
//   GET  /completed  [{"key", "type", "variables"}]
//   GET  /failed     [{"key", "retries", "errorMessage", "retryBackOff"}]
//   GET  /incidents  [{"jobKey", "errorMessage"}]
//   GET  /stats      {"activated", "pushed", "inHand", "open", "streams", "completed", "failed",
//                    "incidents", "tokenRequests", "unauthenticated"}
//   POST /revoke     revokes every token issued so far (OAuth mode)
// SIGINT or SIGTERM stops it.
#include <httplib.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "service/util/file/file.h"
#include "tools/devgateway/devgateway.h"

namespace {

using nlohmann::json;
using ostrel::devgateway::DevGateway;

// A JSON document given either as a value or as its text.
std::string DocumentText(const json& job, const char* name) {
  if (!job.contains(name)) return "{}";
  const json& v = job.at(name);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object()) return v.dump();
  throw std::invalid_argument(std::string(name) + " must be an object or a JSON text");
}

// Adds one job or a list of them; throws on a malformed description.
json Enqueue(DevGateway& gateway, const json& body) {
  json keys = json::array();
  const json jobs = body.is_array() ? body : json::array({body});
  for (const json& job : jobs) {
    if (!job.is_object() || !job.contains("type") || !job.at("type").is_string() ||
        job.at("type").get<std::string>().empty()) {
      throw std::invalid_argument("every job needs a non-empty \"type\"");
    }
    keys.push_back(gateway.EnqueueJob(job.at("type").get<std::string>(),
                                      DocumentText(job, "customHeaders"),
                                      DocumentText(job, "variables"), job.value("retries", 3),
                                      job.value("bpmnProcessId", std::string("process")),
                                      job.value("elementId", std::string("task"))));
  }
  return json{{"keys", keys}};
}

// Why a file could not be read, in the system's words ("no such file or directory").
std::string Reason(const ostrel::Error& error) {
  const auto* read = error.As<ostrel::util::file::ReadError>();
  return read != nullptr ? ostrel::util::file::SystemErrorText(read->Errno) : error.Text();
}

void Reply(httplib::Response& res, const json& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Development gateway: an in-memory Zeebe gateway for local runs and tests"};
  int port = 26500;
  int controlPort = 26580;
  std::string jobsFile;
  app.add_option("--port", port, "gRPC port on 127.0.0.1 (0 picks one)");
  app.add_option("--control-port", controlPort, "control HTTP port on 127.0.0.1 (0 picks one)");
  app.add_option("--jobs", jobsFile, "JSON file with jobs to enqueue at start");
  ostrel::devgateway::Options options;
  int64_t tokenLifetime = options.OAuth.TokenLifetime.count();
  std::string tlsCert, tlsKey, tlsClientCa;
  app.add_option("--client-id", options.OAuth.ClientId, "OAuth mode: the accepted client id");
  app.add_option("--client-secret", options.OAuth.ClientSecret, "OAuth mode: its secret");
  app.add_option("--audience", options.OAuth.Audience, "OAuth mode: the accepted audience");
  app.add_option("--token-lifetime", tokenLifetime, "OAuth mode: token lifetime in seconds");
  app.add_option("--token-port", options.OAuth.TokenPort,
                 "OAuth mode: token endpoint port on 127.0.0.1 (0 picks one)");
  app.add_option("--basic-user", options.Basic.Username, "Basic mode: the accepted user");
  app.add_option("--basic-password", options.Basic.Password, "Basic mode: its password");
  app.add_option("--gateway-version", options.Version, "the version the topology reports");
  app.add_option("--tls-cert", tlsCert, "TLS mode: the server certificate (PEM file)");
  app.add_option("--tls-key", tlsKey, "TLS mode: its private key (PEM file)");
  app.add_option("--tls-client-ca", tlsClientCa, "TLS mode: demand client certificates of this CA");
  CLI11_PARSE(app, argc, argv);
  options.OAuth.TokenLifetime = std::chrono::seconds(tokenLifetime);
  for (auto [path, pem] : {std::pair{&tlsCert, &options.Tls.CertificateChain},
                           std::pair{&tlsKey, &options.Tls.PrivateKey},
                           std::pair{&tlsClientCa, &options.Tls.ClientCa}}) {
    if (path->empty()) continue;
    auto text = ostrel::util::file::ReadFile(*path);
    if (!text.ok()) {
      std::cerr << "devgateway: cannot read " << *path << ": " << Reason(text.error()) << "\n";
      return 1;
    }
    *pem = std::move(text).value();
  }

  // Signals are taken by sigwait below; threads started from here on inherit the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  DevGateway gateway(options);
  if (!jobsFile.empty()) {
    try {
      auto text = ostrel::util::file::ReadFile(jobsFile);
      if (!text.ok()) {
        throw std::invalid_argument("cannot read the file: " + Reason(text.error()));
      }
      Enqueue(gateway, json::parse(text.value()));
    } catch (const std::exception& e) {
      std::cerr << "devgateway: jobs file " << jobsFile << ": " << e.what() << "\n";
      return 1;
    }
  }
  auto grpcPort = gateway.Start(port);
  if (!grpcPort.ok()) {
    std::cerr << "devgateway: " << grpcPort.error().Text() << "\n";
    return 1;
  }

  httplib::Server control;
  control.Post("/jobs", [&](const httplib::Request& req, httplib::Response& res) {
    try {
      Reply(res, Enqueue(gateway, json::parse(req.body)));
    } catch (const std::exception& e) {
      Reply(res, json{{"error", e.what()}}, 400);
    }
  });
  control.Get("/completed", [&](const httplib::Request&, httplib::Response& res) {
    json out = json::array();
    for (const auto& c : gateway.Completed()) {
      out.push_back({{"key", c.Key}, {"type", c.Type}, {"variables", c.Variables}});
    }
    Reply(res, out);
  });
  control.Get("/failed", [&](const httplib::Request&, httplib::Response& res) {
    json out = json::array();
    for (const auto& f : gateway.Failed()) {
      out.push_back({{"key", f.Key},
                     {"retries", f.Retries},
                     {"errorMessage", f.ErrorMessage},
                     {"retryBackOff", f.RetryBackOff}});
    }
    Reply(res, out);
  });
  control.Get("/incidents", [&](const httplib::Request&, httplib::Response& res) {
    json out = json::array();
    for (const auto& i : gateway.Incidents()) {
      out.push_back({{"jobKey", i.JobKey}, {"errorMessage", i.ErrorMessage}});
    }
    Reply(res, out);
  });
  control.Get("/stats", [&](const httplib::Request&, httplib::Response& res) {
    Reply(res, json{{"activated", gateway.ActivatedCount()},
                    {"pushed", gateway.PushedCount()},
                    {"inHand", gateway.InHandCount()},
                    {"open", gateway.OpenCount()},
                    {"streams", gateway.OpenStreams()},
                    {"completed", gateway.Completed().size()},
                    {"failed", gateway.Failed().size()},
                    {"incidents", gateway.Incidents().size()},
                    {"tokenRequests", gateway.TokenRequests()},
                    {"unauthenticated", gateway.Unauthenticated()}});
  });
  control.Post("/revoke", [&](const httplib::Request&, httplib::Response& res) {
    gateway.RevokeTokens();
    Reply(res, json::object());
  });

  int boundControl = controlPort;
  if (controlPort == 0) {
    boundControl = control.bind_to_any_port("127.0.0.1");
  } else if (!control.bind_to_port("127.0.0.1", controlPort)) {
    boundControl = -1;
  }
  if (boundControl <= 0) {
    std::cerr << "devgateway: cannot listen on 127.0.0.1:" << controlPort << "\n";
    gateway.Stop();
    return 1;
  }
  std::thread controlThread([&] { control.listen_after_bind(); });

  std::printf("devgateway: gRPC 127.0.0.1:%d%s%s, control http://127.0.0.1:%d\n", *grpcPort,
              options.Tls.CertificateChain.empty() ? "" : " (TLS)",
              options.Basic.Username.empty() ? "" : " (Basic)", boundControl);
  if (const std::string url = gateway.TokenUrl(); !url.empty()) {
    std::printf("devgateway: token endpoint %s\n", url.c_str());
  }
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  control.stop();
  controlThread.join();
  gateway.Stop();
  return 0;
}
