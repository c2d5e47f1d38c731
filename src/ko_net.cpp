// Blocking IPv4 sockets for scripts (ko.socket) and the device's own address
// (ko.host_addr). Each method is one system call, or a loop of them for send.
#include "ko_modules.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ko_buffer.h"
#include "ko_userdata.h"

#ifdef MSG_NOSIGNAL
// With this flag, a send to a peer that has gone fails with EPIPE. Without it the process would
// get SIGPIPE, whose default action ends the whole program.
#define KO_SEND_FLAGS MSG_NOSIGNAL
#else
#define KO_SEND_FLAGS 0  // Apple: SO_NOSIGPIPE on the socket instead
#endif

// A socket object is a bare descriptor, -1 once closed; it is no engine record and
// has no field table.
struct ko_socket {
    int fd;
};

static ko_socket *check_socket(lua_State *L) { return (ko_socket *)ko_check_metatable_id(L, KO_SOCKET_MT, 1); }

// The object exists before the descriptor, so a failed allocation cannot leak one.
static ko_socket *push_socket(lua_State *L) {
    ko_socket *s = (ko_socket *)lua_newuserdata(L, sizeof(ko_socket));
    // Must come before the metatable is attached: fresh userdata memory is not cleared, and __gc
    // would otherwise close whatever descriptor number happened to be in it.
    s->fd = -1;
    ko_set_metatable(L, s, KO_SOCKET_MT);
    return s;
}

static void prepare_descriptor(int fd, bool stream) {
    // Keeps a child process that executes another program from inheriting the descriptor and
    // holding the port or connection open after the script closed it.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    int one = 1;
    // A restarted game (F5) listens on the port its old, just closed listener had.
    if (stream) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
#ifdef SO_NOSIGPIPE
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof(one));
#endif
}

// ko.socket(domain, type, protocol), for example ("inet", "stream", "tcp"). Type and protocol are
// looked up separately, so a pair that does not match, such as "stream" with "udp", passes the
// string tests and is refused by socket() itself.
static int create_socket(lua_State *L) {
    ko_check_nargs(L, 3);
    const char *domain = lua_tostring(L, 1);
    const char *type = lua_tostring(L, 2);
    const char *protocol = lua_tostring(L, 3);
    if (!domain) return luaL_error(L, "missing argument 1 (domain)");
    if (!type) return luaL_error(L, "missing argument 2 (type)");
    if (!protocol) return luaL_error(L, "missing argument 3 (protocol)");
    if (strcmp(domain, "inet") != 0) return luaL_error(L, "unsupported socket domain: %s", domain);
    int sock_type;
    if (strcmp(type, "stream") == 0) sock_type = SOCK_STREAM;
    else if (strcmp(type, "dgram") == 0) sock_type = SOCK_DGRAM;
    else return luaL_error(L, "unsupported socket type: %s", type);
    int proto;
    if (strcmp(protocol, "tcp") == 0) proto = IPPROTO_TCP;
    else if (strcmp(protocol, "udp") == 0) proto = IPPROTO_UDP;
    else return luaL_error(L, "unsupported socket protocol: %s", protocol);
    ko_socket *s = push_socket(L);
    int fd = socket(AF_INET, sock_type, proto);
    // The object already on the stack still holds -1, so collecting it after this error closes
    // nothing.
    if (fd < 0) return luaL_error(L, "unable to create socket");
    prepare_descriptor(fd, sock_type == SOCK_STREAM);
    s->fd = fd;
    return 1;
}

static int bind_socket(lua_State *L) {
    ko_check_nargs(L, 2);
    ko_socket *s = check_socket(L);
    lua_Number port = luaL_checknumber(L, 2);
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too. Port 0 is let through and makes the system pick a free port; a fraction is cut off by
    // the cast below, 80.9 becoming 80.
    if (!(port >= 0 && port <= 65535)) return luaL_error(L, "port must be between 0 and 65535");
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    // Binds on every local IPv4 interface, so other devices can connect and not only this one.
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons((uint16_t)port);
    if (bind(s->fd, (struct sockaddr *)&addr, sizeof(addr)) != 0) return luaL_error(L, "bind failed");
    return 0;
}

static int listen_socket(lua_State *L) {
    ko_check_nargs(L, 2);
    ko_socket *s = check_socket(L);
    int backlog = (int)luaL_checkinteger(L, 2);
    // Like bind and accept, this has no test of its own for a closed socket: the system call
    // refuses descriptor -1 and the script gets the ordinary failure message.
    if (listen(s->fd, backlog) != 0) return luaL_error(L, "listen failed");
    return 0;
}

// Blocks the calling script until a client connects, then returns a new socket object for that
// connection. The listener stays open for further calls, and the peer's address is not asked for.
static int accept_socket(lua_State *L) {
    ko_check_nargs(L, 1);
    ko_socket *s = check_socket(L);
    ko_socket *conn = push_socket(L);
    int fd;
    do {
        fd = accept(s->fd, nullptr, nullptr);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return luaL_error(L, "accept failed");
    // Address reuse matters to a socket that binds a port; an accepted one never does, hence
    // false.
    prepare_descriptor(fd, false);
    conn->fd = fd;
    return 1;
}

// Sends a whole string or buffer, returning nothing on success. If an error comes partway, the
// bytes already handed over stay sent and the script is not told how many there were.
static int send_socket(lua_State *L) {
    ko_check_nargs(L, 2);
    ko_socket *s = check_socket(L);
    if (s->fd < 0) return luaL_error(L, "invalid socket");
    const char *data;
    size_t len;
    // Tests the exact type because lua_tolstring would also turn a number into text; a number ends
    // in the type error below.
    if (lua_type(L, 2) == LUA_TSTRING) {
        data = lua_tolstring(L, 2, &len);
    } else if (ko_check_metatable_id_no_err(L, KO_BUFFER_MT, 2)) {
        ko_buffer *b = ko_check_buffer(L, 2);
        data = (const char *)b->data;
        len = (size_t)b->size;
    } else {
        return luaL_error(L, "invalid argument of type %s", ko_get_typename(L, ko_get_type(L, 2)));
    }
    // The kernel may take only part of the data: of 5000 bytes, a first call might take 3000,
    // leaving data advanced by 3000 and len at 2000 for the next. Empty data skips the loop and
    // counts as success without a system call.
    while (len > 0) {
        ssize_t n = send(s->fd, data, len, KO_SEND_FLAGS);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return luaL_error(L, "error sending");
        data += n;
        len -= (size_t)n;
    }
    return 0;
}

// Returns what one successful recv delivers, at most 1024 bytes, so a script reading a 3000-byte
// stream needs at least three calls and must join the pieces itself. Nil marks the end of a
// stream, while errors are raised.
static int recv_socket(lua_State *L) {
    ko_check_nargs(L, 1);
    ko_socket *s = check_socket(L);
    if (s->fd < 0) return luaL_error(L, "invalid socket");
    char area[1024];
    ssize_t n;
    do {
        n = recv(s->fd, area, sizeof(area), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return luaL_error(L, "error receiving data");
    if (n == 0) {
        lua_pushnil(L);
        return 1;
    }
    // The explicit length keeps zero bytes inside binary data.
    lua_pushlstring(L, area, (size_t)n);
    return 1;
}

// Shared by close and __gc, which may both run on one object. Resetting to -1 makes the second
// call do nothing; otherwise it could close an unrelated file that had since been given the same
// number.
static void close_descriptor(ko_socket *s) {
    if (s->fd >= 0) {
        close(s->fd);
        s->fd = -1;
    }
}

static int close_socket(lua_State *L) {
    ko_check_nargs(L, 1);
    close_descriptor(check_socket(L));
    return 0;
}

// A collected socket gives its descriptor (and port) back.
static int socket_gc(lua_State *L) {
    close_descriptor(check_socket(L));
    return 0;
}

static int socket_newindex(lua_State *L) {
    const char *name = lua_tostring(L, 2);
    return luaL_error(L, "cannot set field '%s' of a socket", name ? name : luaL_typename(L, 2));
}

// Returns the first IPv4 address of a running, non-loopback interface whose name starts with "en",
// or nil. A name such as en0 qualifies, eth0 does not.
static int get_host_addr(lua_State *L) {
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        lua_pushnil(L);
        return 1;
    }
    char text[INET_ADDRSTRLEN] = "";
    for (struct ifaddrs *i = list; i; i = i->ifa_next) {
        // An interface without an address has a null ifa_addr, so that test must come before the
        // family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_RUNNING) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        if (!i->ifa_name || strncmp(i->ifa_name, "en", 2) != 0) continue;
        if (inet_ntop(AF_INET, &((struct sockaddr_in *)i->ifa_addr)->sin_addr, text, sizeof(text))) break;
        // Keeps a failed conversion from passing as a result at the test after the loop.
        text[0] = 0;
    }
    freeifaddrs(list);
    if (text[0]) lua_pushstring(L, text);
    else lua_pushnil(L);
    return 1;
}

static const luaL_Reg socket_methods[] = {
    {"bind", bind_socket},     {"listen", listen_socket}, {"accept", accept_socket},
    {"send", send_socket},     {"recv", recv_socket},     {"close", close_socket},
    {nullptr, nullptr},
};

static const luaL_Reg net_funcs[] = {
    {"socket", create_socket},
    {"host_addr", get_host_addr},
    {nullptr, nullptr},
};

void ko_open_net_module(lua_State *L) {
    lua_newtable(L);
    // Methods come from a plain table: the engine's index handlers expect an engine
    // record behind the userdata, which a socket is not.
    lua_newtable(L);
    // The stack holds the metatable, the method table and then the function, so -2 is the method
    // table here. Once that table is popped into __index, -2 means the metatable.
    for (const luaL_Reg *m = socket_methods; m->name; m++) {
        lua_pushcfunction(L, m->func);
        lua_setfield(L, -2, m->name);
    }
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, socket_newindex);
    lua_setfield(L, -2, "__newindex");
    lua_pushcfunction(L, socket_gc);
    lua_setfield(L, -2, "__gc");
    ko_register_metatable(L, "socket", KO_SOCKET_MT, 0);
    ko_open_module(L, "ko", net_funcs);
}

#else

// Windows builds have no sockets module.
void ko_open_net_module(lua_State *L) { (void)L; }

#endif
