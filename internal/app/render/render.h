// `ostrel render`: one task's "config" header run through the job frame and the publish task's
// checks exactly as a job of the service would be, stopping before the publication: it prints what
// would be published (broker, client id, QoS, retain, topic, MQTT 5 properties, payload bytes) or
// the failure message the engine would get. Nothing is published and no gateway is involved; with
// connect it also connects to the broker once and disconnects.
//
// Thread-safety: Render runs on the main thread of a process that does nothing else; it loads the
// process-wide configuration C when a configuration file is given.
#pragma once

#include <iosfwd>
#include <string>

namespace ostrel::app::render {

struct Options {
  std::string header;      // the header's text, a file holding it, or "-" for standard input
  std::string variables;   // the job's variables as a JSON object, a file, or "-"
  std::string configFile;  // empty: no Redis, platform or secrets settings
  bool json = false;       // one JSON object instead of text
  bool connect = false;    // connect to the broker and disconnect
  bool check = false;      // validate the header against the task configuration's schema
};

// The reason a platform lookup fails with when no configuration was given.
inline constexpr const char* kLookupNeedsConfig =
    "a platform lookup needs the configuration's Redis and API settings: ostrel render -c <file>";

// Renders; returns the exit status: 0 when the job would publish, 1 when it would fail (the
// failure message is then printed) or an input cannot be read. Warnings and input errors go to
// err, everything else to out.
int Render(const Options& options, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace ostrel::app::render
