// matchctl: the operator's command line beside a match server. It speaks
// the game protocol (through the client library), so it works against any
// server: a health check, the room list, one room in detail, and round-trip
// times of TCP requests and UDP registration echoes. `top` alone reads the
// server's metrics listener instead, for each player's link and relay
// figures; `upgrade` asks a running server to hand over to a new process of its
// binary. Every network step has a time-out; text for people by default,
// --json for scripts. This file holds the usage text and picks the command;
// each command has a file of its own beside it.
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "text.h"

namespace {

const char* const CTL_USAGE =
    "Usage: matchctl [options] COMMAND [arguments]\n"
    "\n"
    "Commands:\n"
    "  status               hello, world summary, room list and a UDP registration\n"
    "                       round trip; rooms and their members per world, and the\n"
    "                       total of every room in use; exit 0 when TCP and UDP\n"
    "                       both answer, 1 otherwise\n"
    "  rooms [--world N]    every room (paged search): id, world, members/slots,\n"
    "                       flags, password, owner\n"
    "  room ID              one room with its members and attributes\n"
    "  ping [--count N]     round trips of N TCP requests and N UDP datagrams relayed\n"
    "                       back to matchctl after one registration (the server takes\n"
    "                       10 registrations a second): min/p50/p99/max in\n"
    "                       milliseconds and datagrams lost (N: 1 to 100000, default 10)\n"
    "  top [--metrics HOST:PORT] [--interval S] [--count N]\n"
    "                       each room and player with RTT, resends, drops and queue,\n"
    "                       the bad ones marked, from the server's metrics listener\n"
    "                       (default 127.0.0.1:9188), every S seconds (default 2)\n"
    "                       until Ctrl+C or N refreshes; with --json one reading\n"
    "  health [--metrics HOST:PORT] [--ready]\n"
    "                       asks the metrics listener's /healthz (every server thread\n"
    "                       turning) and /readyz (not draining); exit 0 when alive\n"
    "                       (with --ready: and ready), 1 otherwise; no hello, so\n"
    "                       nothing on the server's console\n"
    "\n"
    "Admin commands, through the server's admin channel (its metrics listener,\n"
    "--metrics HOST:PORT, default 127.0.0.1:9188) with the token in\n"
    "--token-file PATH (or $MATCHCTL_TOKEN_FILE); --by NAME goes into the record\n"
    "(default $USER):\n"
    "  kick PLAYER [--reason TEXT]\n"
    "                       take a player out of its room and close its connection;\n"
    "                       PLAYER: a name, 0xKEY, 10.77.X.Y or id:N (the status page's id)\n"
    "  ban TARGET [--for 30m|2h|7d] [--reason TEXT]\n"
    "                       ban a key (0xKEY), an address or a block (A.B.C.D/N),\n"
    "                       for good or for a while; whoever it matches is kicked;\n"
    "                       --player PLAYER in place of TARGET bans that player's key\n"
    "  unban TARGET         lift a ban\n"
    "  bans                 the ban list with who, when, until and why\n"
    "  allow add|remove TARGET [--reason TEXT], allow list\n"
    "                       the allow-list (a server started with --allow-list)\n"
    "  end-room ID [--reason TEXT]\n"
    "                       take every member out of a room; the room goes\n"
    "  reload               read the ban list and the allow-list files again\n"
    "  upgrade [--deadline S]\n"
    "                       (Linux) the server hands its sockets, players and rooms\n"
    "                       to a new process of its binary, without a game noticing;\n"
    "                       waits up to S seconds (default 30) for the new process on\n"
    "                       /status: exit 0 once it serves, 1 when the server refused\n"
    "                       or the upgrade failed (the old process serves on)\n"
    "\n"
    "Options:\n"
    "  --host HOST          server host (default 127.0.0.1)\n"
    "  --port N             server port, TCP and UDP (default 7788)\n"
    "  --timeout MS         time-out of every network step (default 3000)\n"
    "  --json               one JSON object on standard output, failures included\n"
    "  --help               this text\n"
    "\n"
    "Exit codes:\n"
    "  0  success (status: healthy)\n"
    "  1  status: not healthy; other commands: a request failed or a reply was malformed\n"
    "  2  usage error\n"
    "  3  the server cannot be reached over TCP (rooms, room, ping), or its metrics\n"
    "     listener not at all (top, health, admin commands)\n"
    "  4  the server refused the hello (rooms, room, ping)\n"
    "  5  admin commands: not authorised (a wrong token)\n";

// A --json anywhere on the command line asks for JSON, also when the command
// line itself is wrong.
bool asks_for_json(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--json") == 0) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    ctl_options o;
    std::string problem;
    if (!parse_args(argc, argv, o, problem)) {
        o.json = asks_for_json(argc, argv);
        return report_failure(o, EXIT_USAGE, problem + " (see matchctl --help)");
    }
    if (o.help) {
        std::fputs(CTL_USAGE, stdout);
        return EXIT_HEALTHY;
    }
    if (o.command == "status") {
        if (!o.args.empty()) return report_failure(o, EXIT_USAGE, "status takes no arguments");
        return run_status(o);
    }
    if (o.command == "rooms") return run_rooms(o);
    if (o.command == "room") return run_room(o);
    if (o.command == "ping") return run_ping(o);
    if (o.command == "top") return run_top(o);
    if (o.command == "health") return run_health(o);
    if (o.command == "upgrade") return run_upgrade(o);
    for (const char* admin : {"kick", "ban", "unban", "bans", "allow", "end-room", "reload"})
        if (o.command == admin) return run_admin(o);
    return report_failure(o, EXIT_USAGE,
                          o.command.empty() ? "no command given (see matchctl --help)"
                                            : "unknown command \"" + o.command + "\" (see matchctl --help)");
}
