// The fake conmon server as a process of its own, so that a test can end it
// as a crash would (SIGKILL, its socket file left behind) and start a new
// one at the same path while the program under test runs.
//
//   fake-conmon-server PATH [--silent]
//
// Binds PATH (answering nothing with --silent), prints "ready", then takes
// one command per line on stdin and answers each with one line on stdout
// (a multi-line answer starts with its count of lines):
//   answer 0|1                  stop or start answering         -> ok
//   count OPCODE                messages received with OPCODE    -> N
//   registered TYPE DIRECTION   a connected client holds it      -> 0|1
//   deliver TYPE SEQNUM HEX     the local interface's message of
//                               that channel type, body in hex   -> 0|1
//   received OPCODE             N, then N lines of message bytes in hex
// Numbers are decimal or 0x-prefixed hex. End of input ends the server.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "conmon_process.h"
#include "conmon_traffic.h"
#include "fake_conmon.h"
#include "fake_conmon_status.h"

namespace {

unsigned long number(std::istringstream &in)
{
    std::string word;
    in >> word;
    return std::strtoul(word.c_str(), nullptr, 0);
}

std::string serve(fake_conmon::Server &server, const std::string &line)
{
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "answer") {
        server.setAnswering(number(in) != 0);
        return "ok";
    }
    if (command == "count")
        return std::to_string(server.count(static_cast<uint16_t>(number(in))));
    if (command == "registered") {
        uint16_t type = static_cast<uint16_t>(number(in));
        uint16_t direction = static_cast<uint16_t>(number(in));
        return fake_conmon::isRegistered(server, type, direction) ? "1" : "0";
    }
    if (command == "deliver") {
        fake_conmon::ChannelMessage message;
        message.channelType = static_cast<uint16_t>(number(in));
        message.seqnum = static_cast<uint16_t>(number(in));
        message.from = server.instanceId();
        std::string hex;
        in >> hex;
        std::optional<std::vector<uint8_t>> body = fake_conmon::fromHex(hex);
        if (!body)
            return "0";
        message.body = *body;
        return fake_conmon::deliver(server, message) ? "1" : "0";
    }
    if (command == "received") {
        uint16_t opcode = static_cast<uint16_t>(number(in));
        std::string out;
        size_t count = 0;
        for (const fake_conmon::Received &message : server.received()) {
            if (message.opcode == opcode) {
                out += "\n" + fake_conmon::toHex(message.bytes);
                count++;
            }
        }
        return std::to_string(count) + out;
    }
    return "?";
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PATH [--silent]\n", argv[0]);
        return 2;
    }
    fake_conmon::Options options;
    options.socket_path = argv[1];
    options.answering = !(argc > 2 && std::string(argv[2]) == "--silent");
    try {
        fake_conmon::Server server(options);
        std::cout << "ready" << std::endl;
        std::string line;
        while (std::getline(std::cin, line))
            std::cout << serve(server, line) << std::endl;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
