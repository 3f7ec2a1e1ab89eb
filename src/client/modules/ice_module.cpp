// The ICE module: the libnice agent and the GLib loop that drives it, behind
// the plain interface of ice_api.h. Loaded only by runs that negotiate.
#include <agent.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <netinet/in.h>
#include <nice/nice.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "client/modules/ice_api.h"
#include "utils/modules/interface.h"

namespace {

// How often a wait looks at its condition and at the interrupt flag.
constexpr guint POLL_INTERVAL_MS = 20;
// ICE numbers components from 1, and agentNew adds its stream with a single component, so this is
// the one valid number.
constexpr guint COMPONENT = 1;

// Set by vorlanIceApi before the caller gets the function table; the log handlers and onPoll use
// it without a null check.
const VsIceHost* host = nullptr;

}  // namespace

// The context is the thread's default from loopNew to loopFree, so both calls belong on the same
// thread, nested properly with other pushes.
struct VsIceLoop {
    GMainContext* ctx;
    GMainLoop* loop;
};

// Its address is the user data of the signal handlers and of onReceive, so it must stay alive
// until agentFree has detached them.
struct VsIceAgent {
    VsIceLoop* loop;
    NiceAgent* agent = nullptr;
    guint stream = 0;
    bool gathered = false;
    // The last component state libnice reported, in its own numbering; state() translates it.
    guint state = 0;
    std::deque<std::string> received;
};

namespace {

// ---- GLib's messages to the program's logger ----

int fromGLib(GLogLevelFlags flags) {
    // Tested from the most severe down, since flags can also carry bits such as the fatal one.
    // GLib ranks ERROR above CRITICAL, hence 50 for the former and 40 for the latter.
    if (flags & G_LOG_LEVEL_ERROR) return 50;
    if (flags & G_LOG_LEVEL_CRITICAL) return 40;
    if (flags & G_LOG_LEVEL_WARNING) return 30;
    if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return 20;
    return 10;
}

const char* domainName(const char* domain) { return domain && *domain ? domain : "root"; }

void onGLibMessage(const gchar* domain, GLogLevelFlags flags, const gchar* message, gpointer) {
    host->libraryLog(fromGLib(flags), domainName(domain), "", 0, "g_log", message ? message : "");
}

// A negative length marks a zero-terminated text; otherwise exactly that many bytes count. With
// length 3, "abcdef" gives "abc".
std::string fieldText(const GLogField& field) {
    const char* value = static_cast<const char*>(field.value);
    if (!value) return {};
    return field.length < 0 ? std::string(value) : std::string(value, static_cast<size_t>(field.length));
}

// Structured messages bypass g_log's handlers; they carry their own source position.
GLogWriterOutput onGLibStructured(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
    std::string domain, message, file, func;
    int line = 0;
    for (gsize i = 0; i < count; ++i) {
        std::string key = fields[i].key;
        if (key == "GLIB_DOMAIN") domain = fieldText(fields[i]);
        else if (key == "MESSAGE") message = fieldText(fields[i]);
        else if (key == "CODE_FILE") file = fieldText(fields[i]);
        else if (key == "CODE_LINE") line = std::atoi(fieldText(fields[i]).c_str());
        else if (key == "CODE_FUNC") func = fieldText(fields[i]);
    }
    // Reported only after the loop, because the fields may come in any order.
    host->libraryLog(fromGLib(flags), domainName(domain.c_str()), file.c_str(), line,
                     func.empty() ? "g_log" : func.c_str(), message.c_str());
    return G_LOG_WRITER_HANDLED;
}

void routeLogging() {
    // GLib passes fatal and recursive messages to a handler only if it was registered with these
    // two flags as well as the levels.
    const auto everything = static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);
    for (const char* domain : {"libnice", "libnice-stun", "GLib", "GLib-GObject", "GLib-GIO"})
        g_log_set_handler(domain, everything, onGLibMessage, nullptr);
    g_log_set_default_handler(onGLibMessage, nullptr);
    // GLib expects the writer function to be set once per process, so routeLogging is meant for a
    // single call.
    g_log_set_writer_func(onGLibStructured, nullptr, nullptr);
}

void enableDebug() { nice_debug_enable(TRUE); }

// ---- the loop ----

VsIceLoop* loopNew() {
    auto* l = new VsIceLoop{g_main_context_new(), nullptr};
    l->loop = g_main_loop_new(l->ctx, FALSE);
    // libnice attaches some of its sources to the thread-default context.
    g_main_context_push_thread_default(l->ctx);
    return l;
}

// Agents made on this loop must be freed first: agentFree still uses its context.
void loopFree(VsIceLoop* l) {
    g_main_context_pop_thread_default(l->ctx);
    g_main_loop_unref(l->loop);
    g_main_context_unref(l->ctx);
    delete l;
}

void* loopContext(VsIceLoop* l) { return l->ctx; }

// Lives on the stack of loopRun, which destroys the poll source before returning, so onPoll cannot
// see it afterwards.
struct WaitState {
    GMainLoop* loop;
    int (*done)(void*);
    void* arg;
    gint64 deadline;
    bool interrupted = false;
};

gboolean onPoll(gpointer data) {
    auto* w = static_cast<WaitState*>(data);
    if (host->interrupted()) w->interrupted = true;
    // Once interrupted, done is no longer asked. The deadline is looked at only on a poll, so a
    // wait can overrun it by about one interval, and a wait of 0 seconds still lasts until the
    // first poll.
    if (w->interrupted || w->done(w->arg) || g_get_monotonic_time() >= w->deadline) {
        g_main_loop_quit(w->loop);
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

int loopRun(VsIceLoop* l, int (*done)(void*), void* arg, double seconds) {
    // The monotonic clock counts microseconds, so 1.5 seconds adds 1500000; changes of the wall
    // clock do not move the deadline.
    WaitState w{l->loop, done, arg, g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC)};
    GSource* poll = g_timeout_source_new(POLL_INTERVAL_MS);
    g_source_set_callback(poll, onPoll, &w, nullptr);
    g_source_attach(poll, l->ctx);
    g_main_loop_run(l->loop);
    // Destroying detaches the source from the context; the unref then gives up the reference held
    // since its creation.
    g_source_destroy(poll);
    g_source_unref(poll);
    if (w.interrupted) return VS_ICE_INTERRUPTED;
    // Asks once more, so a condition that came true right at the deadline counts as done. done
    // must therefore bear being called again after it returned non-zero.
    return done(arg) ? VS_ICE_DONE : VS_ICE_TIMEOUT;
}

// ---- the agent ----

void onGatheringDone(NiceAgent*, guint, gpointer self) { static_cast<VsIceAgent*>(self)->gathered = true; }

void onStateChanged(NiceAgent*, guint, guint component, guint state, gpointer self) {
    if (component == COMPONENT) static_cast<VsIceAgent*>(self)->state = state;
}

// The peer sends what it likes, as often as it likes: what the client has
// not taken yet is bounded.
void onReceive(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer self) {
    auto* a = static_cast<VsIceAgent*>(self);
    // The bytes are copied because buf belongs to libnice. With 64 datagrams waiting, the 65th is
    // dropped and the older ones stay.
    if (a->received.size() < VS_ICE_QUEUE_LIMIT) a->received.emplace_back(buf, len);
}

VsIceAgent* agentNew(VsIceLoop* loop, const char* stunAddress, unsigned stunPort, const char* localAddress,
                     int* error) {
    NiceAgent* agent = nice_agent_new_full(loop->ctx, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_NONE);
    if (!agent) {
        *error = VS_ICE_NO_AGENT;
        return nullptr;
    }
    // No UPnP (SSDP traffic, slower gathering) and no TCP candidates: the
    // tunnel runs over UDP only.
    g_object_set(agent, "controlling-mode", TRUE, "upnp", FALSE, "ice-tcp", FALSE, nullptr);
    if (*stunAddress) g_object_set(agent, "stun-server", stunAddress, "stun-server-port", stunPort, nullptr);
    if (*localAddress) {
        NiceAddress addr;
        nice_address_init(&addr);
        // Takes a numeric address only, not a host name. No VsIceAgent exists yet, so on failure
        // dropping the agent's reference is the whole cleanup.
        if (!nice_address_set_from_string(&addr, localAddress) || !nice_agent_add_local_address(agent, &addr)) {
            g_object_unref(agent);
            *error = VS_ICE_NO_LOCAL_ADDRESS;
            return nullptr;
        }
    }
    auto* a = new VsIceAgent{};
    a->loop = loop;
    a->agent = agent;
    // Connected before the agent is handed out, so that gatherStart cannot finish before anyone
    // listens for it.
    g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(onGatheringDone), a);
    g_signal_connect(agent, "component-state-changed", G_CALLBACK(onStateChanged), a);
    a->stream = nice_agent_add_stream(agent, 1);
    if (a->stream == 0) {
        g_object_unref(agent);
        delete a;
        *error = VS_ICE_NO_STREAM;
        return nullptr;
    }
    // libnice delivers received data from this context, so the queue fills only while the loop is
    // being run.
    nice_agent_attach_recv(agent, a->stream, COMPONENT, loop->ctx, onReceive, a);
    return a;
}

// Callbacks are detached first, because the iterations below may still dispatch events, and the
// struct they point to is deleted last.
void agentFree(VsIceAgent* a) {
    nice_agent_attach_recv(a->agent, a->stream, COMPONENT, a->loop->ctx, nullptr, nullptr);
    g_signal_handlers_disconnect_by_data(a->agent, a);
    // Closing alone keeps the sockets open; only removing the stream and
    // dropping the last reference frees the port for OpenVPN.
    nice_agent_remove_stream(a->agent, a->stream);
    g_object_unref(a->agent);
    // Lets work that the removal left in the context finish, without blocking: it stops as soon as
    // nothing was dispatched, and after 100 rounds at the latest.
    for (int i = 0; i < 100 && g_main_context_iteration(a->loop->ctx, FALSE); ++i) {
    }
    delete a;
}

void* agentHandle(VsIceAgent* a) { return a->agent; }
// Only starts the gathering; its end shows in gathered() once the loop has run.
int gatherStart(VsIceAgent* a) { return nice_agent_gather_candidates(a->agent, a->stream) ? 1 : 0; }
int gathered(VsIceAgent* a) { return a->gathered ? 1 : 0; }

char** localLines(VsIceAgent* a) {
    GSList* list = nice_agent_get_local_candidates(a->agent, a->stream, COMPONENT);
    // One slot more than there are candidates, zeroed by calloc, forms the terminating NULL: two
    // candidates take three slots.
    char** lines = static_cast<char**>(calloc(g_slist_length(list) + 1, sizeof(char*)));
    size_t n = 0;
    for (GSList* i = list; i; i = i->next) {
        gchar* sdp = nice_agent_generate_local_candidate_sdp(a->agent, static_cast<NiceCandidate*>(i->data));
        // Copied with strdup because freeLines uses free, while GLib's text needs g_free. A
        // candidate without a line becomes "", since a NULL here would end the array early.
        lines[n++] = strdup(sdp ? sdp : "");
        g_free(sdp);
    }
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    return lines;
}

void freeLines(char** lines) {
    for (char** l = lines; l && *l; ++l) free(*l);
    free(lines);
}

// libnice allocates both texts whichever is asked for, so both are released; the one returned is a
// copy for freeText.
char* localCredential(VsIceAgent* a, int password) {
    gchar *ufrag = nullptr, *pwd = nullptr;
    nice_agent_get_local_credentials(a->agent, a->stream, &ufrag, &pwd);
    char* out = strdup(password ? (pwd ? pwd : "") : (ufrag ? ufrag : ""));
    g_free(ufrag);
    g_free(pwd);
    return out;
}

void freeText(char* text) { free(text); }

int setRemoteCredentials(VsIceAgent* a, const char* username, const char* password) {
    return nice_agent_set_remote_credentials(a->agent, a->stream, username, password) ? 1 : 0;
}

// All lines are parsed before any is handed over. If the second of three is unreadable, the result
// is -1 with *bad 1 and the agent gets none.
int setRemoteCandidates(VsIceAgent* a, const char* const* lines, size_t count, size_t* bad) {
    GSList* list = nullptr;
    for (size_t i = 0; i < count; ++i) {
        NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(a->agent, a->stream, lines[i]);
        if (!c) {
            g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
            *bad = i;
            return -1;
        }
        list = g_slist_append(list, c);
    }
    // Adding the candidates starts the checks; without trickle ICE this
    // complete list is also the end of the device's candidates.
    int added = nice_agent_set_remote_candidates(a->agent, a->stream, COMPONENT, list);
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    // A refusal by libnice becomes 0, because -1 tells the caller that a line was unreadable and
    // that *bad is set.
    return added < 0 ? 0 : added;
}

int state(VsIceAgent* a) {
    if (a->state == NICE_COMPONENT_STATE_FAILED) return VS_ICE_FAILED;
    // READY follows CONNECTED once the pair is settled; data can flow in both, so a wait may end
    // at either.
    if (a->state == NICE_COMPONENT_STATE_CONNECTED || a->state == NICE_COMPONENT_STATE_READY) return VS_ICE_CONNECTED;
    return VS_ICE_PENDING;
}

int send(VsIceAgent* a, const char* bytes, size_t length) {
    gint sent = nice_agent_send(a->agent, a->stream, COMPONENT, static_cast<guint>(length), bytes);
    return sent == static_cast<gint>(length) ? 1 : 0;
}

int pending(VsIceAgent* a) { return a->received.empty() ? 0 : 1; }

char* takeDatagram(VsIceAgent* a, size_t* length) {
    if (a->received.empty()) return nullptr;
    const std::string& bytes = a->received.front();
    // The extra byte keeps the allocation non-empty, so a datagram of length 0 still differs from
    // the NULL for an empty queue. It is not set to zero: go by *length, not by a terminator.
    char* out = static_cast<char*>(malloc(bytes.size() + 1));
    memcpy(out, bytes.data(), bytes.size());
    *length = bytes.size();
    // Only now, since bytes refers to the front element and would dangle after the pop.
    a->received.pop_front();
    return out;
}

int selectedRemote(VsIceAgent* a, char* address, size_t size, unsigned* port) {
    NiceCandidate *local = nullptr, *remote = nullptr;
    // The candidates still belong to the agent and must not be freed here.
    if (!nice_agent_get_selected_pair(a->agent, a->stream, COMPONENT, &local, &remote) || !remote) return 0;
    // nice_address_to_string takes no size, so a smaller buffer is turned down, with the same 0 as
    // when no pair is selected.
    if (size < NICE_ADDRESS_STRING_LEN) return 0;
    nice_address_to_string(&remote->addr, address);
    *port = nice_address_get_port(&remote->addr);
    return 1;
}

int setRelay(VsIceAgent* a, const char* address, unsigned port, const char* username, const char* password) {
    return nice_agent_set_relay_info(a->agent, a->stream, COMPONENT, address, port, username, password,
                                     NICE_RELAY_TYPE_TURN_UDP)
               ? 1
               : 0;
}

// The UDP socket a relayed candidate was allocated from (libnice hands out
// no socket for a relayed pair itself): the IPv4 socket whose address is the
// selected pair's local base; before a pair is selected, or when the base is
// not known, the only IPv4 UDP socket of the component. A duplicate, closed
// on exec; -1 when there is none or more than one could be meant.
bool sameSocketAddress(GSocket* socket, const NiceAddress& base) {
    GSocketAddress* local = g_socket_get_local_address(socket, nullptr);
    if (!local) return false;
    sockaddr_storage ss{};
    const bool read = g_socket_address_to_native(local, &ss, sizeof ss, nullptr);
    g_object_unref(local);
    NiceAddress own;
    nice_address_init(&own);
    if (!read) return false;
    nice_address_set_from_sockaddr(&own, reinterpret_cast<const sockaddr*>(&ss));
    // Compares the port as well as the address, which tells apart several sockets bound to one
    // interface.
    return nice_address_equal(&own, &base);
}

int relaySocket(VsIceAgent* a) {
    NiceCandidate *local = nullptr, *remote = nullptr;
    if (!nice_agent_get_selected_pair(a->agent, a->stream, COMPONENT, &local, &remote)) local = nullptr;
    GPtrArray* sockets = nice_agent_get_sockets(a->agent, a->stream, COMPONENT);
    if (!sockets) return -1;
    GSocket *byBase = nullptr, *only = nullptr;
    int udp4 = 0;
    for (guint i = 0; i < sockets->len; ++i) {
        auto* socket = static_cast<GSocket*>(g_ptr_array_index(sockets, i));
        if (g_socket_get_family(socket) != G_SOCKET_FAMILY_IPV4 || g_socket_get_socket_type(socket) != G_SOCKET_TYPE_DATAGRAM)
            continue;
        ++udp4;
        // Holds the last match, so it means something only while udp4 is 1.
        only = socket;
        if (local && nice_address_is_valid(&local->base_addr) && sameSocketAddress(socket, local->base_addr))
            byBase = socket;
    }
    // With two IPv4 UDP sockets and no match for the base, nothing is chosen and the result is -1.
    GSocket* chosen = byBase ? byBase : udp4 == 1 ? only : nullptr;
    // Duplicated before the array's references go, so the caller's descriptor outlasts the agent's
    // socket and is the caller's to close. The 3 keeps it clear of the standard streams 0 to 2.
    const int fd = chosen ? fcntl(g_socket_get_fd(chosen), F_DUPFD_CLOEXEC, 3) : -1;
    g_ptr_array_unref(sockets);
    return fd;
}

// Filled by position, so the order must follow VsIceApi exactly. gatherStart, gathered, state,
// pending and relaySocket share one signature, and swapping them would still compile.
const VsIceApi API = {
    NICE_AGENT_MAX_REMOTE_CANDIDATES,
    routeLogging, enableDebug,
    loopNew, loopFree, loopContext, loopRun,
    agentNew, agentFree, agentHandle, gatherStart, gathered, localLines, freeLines, localCredential, freeText,
    setRemoteCredentials, setRemoteCandidates, state, send, pending, takeDatagram, selectedRemote,
    setRelay, relaySocket,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const VsIceApi* vorlanIceApi(const VsIceHost* h) {
    // Keeps the pointer, not a copy, so the caller's struct must live as long as the module is
    // used.
    host = h;
    return &API;
}

VS_MODULE_INTERFACE_EXPORT
