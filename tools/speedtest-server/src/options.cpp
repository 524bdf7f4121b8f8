/*
 * Turns the argument list into an Options value or an InvalidInput error with a text for the user.
 * Arguments are read left to right as name and value pairs, with help as the one switch that takes
 * no value. Checks and defaults that depend on several options wait until the loop is over, so the
 * order of the options does not matter to them.
 */
#include "vorna/speedtest_server/options.hpp"

namespace vorna::speedtest_server {

std::string usage_text() {
  return "usage: vorna-speedtest-server [--listen ADDR] [--advertise HOST] [--fault NAME]... [--name TEXT]\n"
         "                              [--tcp-alt-sni NAME] [--client-ip ADDR|peer] [--client-city TEXT]\n"
         "                              [--client-country TEXT] [--server-location TEXT]\n"
         "                              [--https-cert PEM --https-key PEM]\n"
         "Prints one line, then serves until SIGTERM:\n"
         "  listening http=P tcp=P tcpalt=P tcpdead=P quic=P quicalt=P quicrefuse=P pin=HEX otherpin=HEX [https=P]\n";
}

// A repeated option overwrites its earlier value, except --fault, which collects names in a set.
Result<Options> parse_command_line(const std::vector<std::string_view>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--help" || a == "-h") {
      // Parsing goes on after help, so a later bad argument still makes the whole call fail.
      o.help = true;
      continue;
    }
    // The value is taken as it stands, even if it looks like an option: "--name --help" sets the
    // name to "--help".
    if (i + 1 >= args.size()) return fail(ErrorKind::InvalidInput, "unknown or incomplete argument " + std::string(a));
    const std::string v(args[++i]);
    if (a == "--listen")
      o.listen = v;
    else if (a == "--advertise")
      o.advertise = v;
    else if (a == "--fault") {
      if (!kFaults.contains(v)) return fail(ErrorKind::InvalidInput, "unknown fault " + v);
      o.faults.insert(v);
    } else if (a == "--name")
      o.name = v;
    else if (a == "--tcp-alt-sni")
      o.tcp_alt_sni = v;
    else if (a == "--client-ip")
      o.client_ip = v;
    else if (a == "--client-city")
      o.client_city = v;
    else if (a == "--client-country")
      o.client_country = v;
    else if (a == "--server-location")
      o.server_location = v;
    else if (a == "--https-cert")
      o.https_cert = v;
    else if (a == "--https-key")
      o.https_key = v;
    else
      return fail(ErrorKind::InvalidInput, "unknown argument " + std::string(a));
  }
  // An empty value counts as not given.
  if (o.https_cert.empty() != o.https_key.empty())
    return fail(ErrorKind::InvalidInput, "--https-cert and --https-key go together");
  // A wildcard address is good for binding but not as a destination, so the loopback address of
  // the same family is advertised instead.
  if (o.advertise.empty()) o.advertise = o.listen == "::" ? "::1" : o.listen == "0.0.0.0" ? "127.0.0.1" : o.listen;
  return o;
}

}  // namespace vorna::speedtest_server
