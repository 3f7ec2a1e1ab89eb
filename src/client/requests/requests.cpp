// The command table: one row per request that a session carries out.
#include "client/requests/requests.h"

namespace {

struct Command {
    Request request;
    RequestHandler handler;
};

const Command COMMANDS[] = {
    {Request::Connect, connectRequest},
    {Request::Disconnect, disconnectRequest},
    {Request::Status, statusRequest},
    {Request::Clear, clearRequest},
    {Request::Check, checkRequest},
};

}  // namespace

RequestHandler handlerOf(Request request) {
    for (const Command& command : COMMANDS)
        if (command.request == request) return command.handler;
    return nullptr;
}
