/*
 * Runs dial sessions and keeps phonebook entries in a registry store. RasConnection::ConnectEx
 * reads an entry and registers a Conn in a process-wide table under a fresh handle. It then starts
 * a thread whose run resolves the phone number, opens the line, sends the dial message and waits
 * for an answer. That thread then completes the data-channel handshake, starts a packet pump with
 * an optional tunnel adapter and answers keep-alives until stopped. Each state goes both to the
 * Conn and to a shared atomic that the dialling component reads. DisconnectEx, hangUpAll and the
 * table's destructor take connections out and call finish, which stops the session and bounds the
 * wait for its thread.
 */
#include "platform/ras.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QHostAddress>
#include <QMap>
#include <QStringList>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/clock.h"
#include "platform/datachannel.h"
#include "platform/packetpump.h"
#include "platform/protect.h"
#include "platform/rasprotocol.h"
#include "platform/registry.h"
#include "platform/tunnel.h"

namespace dz {

namespace ras {

// Entries are subkeys of this key, under the current-user or local-machine root that the phonebook
// location picks.
const char kPhonebookKey[] = "SYSTEM\\RasPhonebook";

namespace {

constexpr int kConnectWaitMs = 10000;
constexpr int kDefaultAnswerWaitMs = 30000;
// How long a hang-up at the end of the process waits for a dial thread.
constexpr int kEndWaitMs = 3000;
// Set by setAnswerTimeoutMs; 0 means kDefaultAnswerWaitMs applies. g_handshakeWait follows the
// same rule with its own default.
std::atomic<int> g_answerWait{0};
constexpr int kDefaultHandshakeWaitMs = 5000;
std::atomic<int> g_handshakeWait{0};
std::mutex g_pskMutex;
// When set, this key replaces the one derived from the credentials in every later handshake.
std::optional<datachannel::Key> g_testPsk;  // under g_pskMutex
std::atomic<int> g_busyPollUs{-1};          // -1: $DIZIZADORUZ_PUMP_BUSY_POLL_US or the default

// A value stored by setBusyPollUs, 0 included, wins. Only the initial -1 falls through to the
// environment or the default.
int busyPollUs() {
    if (const int us = g_busyPollUs.load(); us >= 0) return us;
    return packet::busyPollFromEnvironment(packet::kDefaultBusyPollUs);
}

// One dial, from ConnectEx until it is hung up.
struct Conn {
    int handle = 0;
    QString entry, phone, user, pass;
    raswire::Proto proto = raswire::Proto::Pptp;
    bool remoteDefault = false;              // the entry asks for the remote default gateway
    std::shared_ptr<std::atomic<int>> sink;  // the state of the component that dialled
    // The dial's own state, copied out by CurrentStatusEx. setState moves it and the sink
    // together.
    std::atomic<int> state{RASCS_OpenPort};
    std::atomic<bool> stop{false};
    std::mutex m;  // guards sock's and udp's descriptors, the addresses, pump
    raswire::LineSocket sock;
    int udp = -1;  // the data channel's socket, connected to the line
    QString clientAddress, exitAddress;
    // The data channel's counts: the handshake's, then the pump's.
    PacketPump::Stats handshakeStats;
    std::unique_ptr<PacketPump> pump;
    // Totals at the last ResetPerfStats, which GetPerfStats subtracts.
    std::atomic<quint64> xmitBase{0}, recvBase{0};
    std::thread thread;
    // Set by the dial thread as its last step.
    std::mutex doneM;
    std::condition_variable doneCv;
    bool done = false;

    // Once stop is set, nothing is written, so a late step of the thread cannot overwrite the
    // Disconnected that a hang-up stores.
    void setState(int s) {
        if (stop.load()) return;
        state.store(s);
        sink->store(s);
    }
    void run();
    // Bytes of the data channel's datagrams both ways.
    void udpBytes(quint64* sent, quint64* received) {
        std::lock_guard lock(m);
        // Before the pump exists, and after run folds the pump's last counts back into
        // handshakeStats, those counts are reported.
        const PacketPump::Stats st = pump ? pump->stats() : handshakeStats;
        *sent = st.wireSent;
        *received = st.wireReceived;
    }
    quint64 sentBytes() {
        quint64 s = 0, r = 0;
        udpBytes(&s, &r);
        // Line-socket bytes plus datagram bytes; receivedBytes mirrors this with the other
        // direction.
        return sock.sent() + s;
    }
    quint64 receivedBytes() {
        quint64 s = 0, r = 0;
        udpBytes(&s, &r);
        return sock.received() + r;
    }
    ~Conn() {
        if (udp >= 0) ::close(udp);
    }
};

// Starts the dial thread. The thread holds the connection too, so a thread
// that is let go (below) still has it until it ends.
void start(const std::shared_ptr<Conn>& c) {
    // The lambda captures c by value, so the Conn outlives a detached thread even after the table
    // has dropped it.
    c->thread = std::thread([c] {
        c->run();
        {
            std::lock_guard lock(c->doneM);
            // done is set under doneM before the notify, so finish's predicate cannot miss the
            // end.
            c->done = true;
        }
        c->doneCv.notify_all();
    });
}

// Ends a dial: its session stops at once, and its thread is waited for up to
// `waitMs`. A thread still busy after that (a host lookup of the line's name
// that does not come back) is let go: it ends by itself once the lookup
// returns, and changes nothing after the stop.
void finish(const std::shared_ptr<Conn>& c, int waitMs) {
    {
        // The sockets are shut under m to wake a thread blocked on them. run installs each
        // descriptor under m and checks stop there, so a socket installed after this point is shut
        // by run itself.
        std::lock_guard lock(c->m);
        c->stop.store(true);
        c->sock.shutdownBoth();
        if (c->udp >= 0) ::shutdown(c->udp, SHUT_RDWR);
    }
    // A Conn whose thread was never started (empty user name) has nothing to wait for.
    if (!c->thread.joinable()) return;
    bool ended = false;
    {
        std::unique_lock lock(c->doneM);
        ended = c->doneCv.wait_for(lock, std::chrono::milliseconds(std::max(waitMs, 0)),
                                   [&] { return c->done; });
    }
    // An ended thread is joined. One still in the host lookup is detached, since a joinable
    // std::thread must not be destroyed.
    if (ended)
        c->thread.join();
    else
        c->thread.detach();
}

struct Table {
    std::mutex m;
    std::map<int, std::shared_ptr<Conn>> conns;
    // Handles start at 0x10000 and wrap back there once past 0x7fff0000, so they stay positive
    // (see ConnectEx).
    int next = 0x10000;
    ~Table();
};

Table& table() {
    static Table t;
    return t;
}

// Runs at static destruction; each remaining connection gets up to the scaled end wait.
Table::~Table() {
    // The end of the process hangs up what is still connected.
    for (auto& [h, c] : conns) finish(c, clock::scaled(kEndWaitMs));
}

std::shared_ptr<Conn> find(int handle) {
    Table& t = table();
    std::lock_guard lock(t.m);
    const auto it = t.conns.find(handle);
    // A shared pointer keeps the Conn alive for the caller even if it is hung up and removed
    // meanwhile.
    return it == t.conns.end() ? nullptr : it->second;
}

// The phone number as a dotted quad: itself, or its first IPv4 address.
QString resolve(const QString& phone) {
    QHostAddress a;
    // A literal IPv4 address is used as it stands. Names go through getaddrinfo limited to IPv4,
    // and the first result wins. An empty phone number or a failed lookup gives an empty text,
    // which run reports as an unresolved name.
    if (a.setAddress(phone) && a.protocol() == QAbstractSocket::IPv4Protocol) return a.toString();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (phone.isEmpty() || getaddrinfo(phone.toUtf8().constData(), nullptr, &hints, &res) != 0)
        return QString();
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(res);
    return QString::fromLatin1(text);
}

// A UDP socket connected to address:port, with large buffers; -1 on failure.
int openDatagramSocket(const QString& address, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<quint16>(port));
    // Only dotted IPv4 text is accepted, which is the form resolve produces.
    if (inet_pton(AF_INET, address.toLatin1().constData(), &sa.sin_addr) != 1) return -1;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    packet::enlargeBuffers(fd);
    // A connected datagram socket has a fixed peer, so plain send and recv work, and datagrams
    // from other sources are not delivered.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void Conn::run() {
    setState(RASCS_ConnectDevice);
    const QString address = resolve(phone);
    // The lookup cannot be interrupted, so stop is checked only once it returns. A stopped dial
    // then leaves its state as the hang-up left it.
    if (stop.load()) return;  // hung up during the lookup
    if (address.isEmpty()) return setState(ERROR_SERVER_NAME_UNRESOLVED);
    const int fd =
        raswire::connectTo(address, raswire::linePort(), clock::scaled(kConnectWaitMs), &stop);
    {
        std::lock_guard lock(m);
        // A stop that came during the connect found no descriptor to shut, so a new descriptor is
        // shut here before it is stored.
        if (fd >= 0 && stop.load()) ::shutdown(fd, SHUT_RDWR);
        sock.reset(fd);
    }
    if (stop.load()) return;
    if (fd < 0) return setState(ERROR_VPN_TIMEOUT_800);
    setState(RASCS_DeviceConnected);
    // Both states are stored in turn; a reader may see either one.
    setState(RASCS_Authenticate);
    if (!sock.send(raswire::dialMessage(proto, user, pass)))
        return setState(ERROR_REMOTE_DISCONNECTION);
    const int wait = g_answerWait.load() > 0 ? g_answerWait.load() : kDefaultAnswerWaitMs;
    QByteArray line;
    // Timeout means no answer in time; any other result that is not a line counts as the line
    // closing.
    switch (sock.readLine(&line, clock::scaled(wait))) {
        case raswire::LineSocket::Read::Line:
            break;
        case raswire::LineSocket::Read::Timeout:
            return setState(ERROR_NO_RESPONSES);
        default:
            return setState(ERROR_REMOTE_DISCONNECTION);
    }
    const raswire::Answer a = raswire::parseAnswer(line);
    // A refusal reports the server's own code; an answer that is neither a refusal nor an
    // acceptance counts as the link ending.
    if (a.kind == raswire::Answer::Kind::Refuse) return setState(a.code);
    if (a.kind != raswire::Answer::Kind::Accept) return setState(ERROR_PPP_LCP_TERMINATED);
    {
        std::lock_guard lock(m);
        clientAddress = a.clientAddress;
        exitAddress = a.exitAddress;
    }
    // The data channel: a handshake under the key of the dial's credentials
    // before the connection counts as up. A line that does not complete it
    // does not take these credentials.
    const int fdUdp = openDatagramSocket(address, a.udpPort);
    {
        std::lock_guard lock(m);
        udp = fdUdp;
        if (fdUdp >= 0 && stop.load()) ::shutdown(fdUdp, SHUT_RDWR);
    }
    if (stop.load()) return;
    if (fdUdp < 0) return setState(ERROR_VPN_TIMEOUT_800);
    datachannel::Key psk;
    {
        std::lock_guard lock(g_pskMutex);
        // The test key, when set, is used instead of the one derived from the user and password.
        psk = g_testPsk ? *g_testPsk : datachannel::derivePsk(user, pass);
    }
    auto channel = std::make_unique<datachannel::Channel>(datachannel::Channel::Role::Initiator,
                                                          a.sessionId, psk);
    const int handshakeWait =
        g_handshakeWait.load() > 0 ? g_handshakeWait.load() : kDefaultHandshakeWaitMs;
    PacketPump::Stats counts;
    const bool established =
        PacketPump::handshake(*channel, fdUdp, clock::scaled(handshakeWait), &stop, &counts);
    {
        std::lock_guard lock(m);
        // Kept so that statistics cover the handshake's datagrams before the pump exists.
        handshakeStats = counts;
    }
    if (stop.load()) return;
    if (!established) {
        // The line is told BYE before failure is reported; the send's result is not checked.
        sock.send("BYE\n");
        return setState(ERROR_AUTHENTICATION_FAILURE);
    }
    setState(RASCS_Authenticated);
    // Where the client may have one, the connection's adapter lives as long
    // as the session does; without one the connection works all the same
    // (the data channel then carries keep-alives only).
    auto adapter = TunnelAdapter::open(a.clientAddress, address, remoteDefault);
    in_addr client{};
    // A text that does not parse leaves client at zero.
    inet_pton(AF_INET, a.clientAddress.toLatin1().constData(), &client);
    PacketPump::Options options;
    options.packetFd = adapter ? adapter->fd() : -1;
    options.vnetHeader = adapter && adapter->vnetHeader();
    options.udpFd = fdUdp;
    options.clientAddress = client.s_addr;
    // Only an adapter's packets are worth a processor awake.
    options.busyPollUs = adapter ? busyPollUs() : 0;
    {
        std::lock_guard lock(m);
        // The handshake's counts are handed to the pump along with the channel and options.
        pump = std::make_unique<PacketPump>(std::move(channel), options, counts);
    }
    setState(RASCS_Connected);
    // Up: answer the line's keep-alives until either side ends the session.
    while (!stop.load()) {
        // The loop leaves on any result other than a line, so a closed or shut line ends the
        // session.
        if (sock.readLine(&line, -1) != raswire::LineSocket::Read::Line) break;
        if (line.startsWith("PING ")) {
            // Each "PING x" is answered with "PONG x"; a failed send ends the session.
            if (!sock.send("PONG " + line.mid(5) + "\n")) break;
        } else if (line == "BYE") {
            break;
        }
    }
    // The pump stops before the adapter's descriptor closes; its last counts
    // stay for the statistics.
    {
        std::lock_guard lock(m);
        pump->stop();
        handshakeStats = pump->stats();
        pump.reset();
    }
    adapter.reset();
    // setState skips this after a stop, so a hang-up keeps the state its caller stored.
    setState(RASCS_Disconnected);
}

QString entryKey(const QString& name) {
    // For "Work" the key is SYSTEM\RasPhonebook\Work.
    return QString::fromLatin1(kPhonebookKey) + "\\" + name;
}

RegRoot rootOf(int pbLocation) {
    // Location 1 means the local-machine root; every other value means the current user's.
    return pbLocation == 1 ? RegRoot::LocalMachine : RegRoot::CurrentUser;
}

// Rejects blank names, names over 256 characters, names with control characters, names starting
// with a dot, and any slash or backslash, so a name is always exactly one subkey.
bool validName(const QString& name) {
    return !name.trimmed().isEmpty() && name.size() <= 256 && !name.contains('\\') &&
           !name.contains('/') && !name.startsWith('.') &&
           std::none_of(name.begin(), name.end(), [](QChar c) { return c.unicode() < 0x20; });
}

}  // namespace

std::vector<QString> entryNames(int pbLocation) {
    Registry reg(rootOf(pbLocation));
    std::vector<QString> out;
    for (const QString& n : reg.subKeyNames(QString::fromLatin1(kPhonebookKey))) out.push_back(n);
    return out;
}

std::vector<ActiveConnection> activeConnections() {
    Table& t = table();
    std::lock_guard lock(t.m);
    std::vector<ActiveConnection> out;
    // Listed in ascending handle order, the map's order.
    for (const auto& [h, c] : t.conns) out.push_back({h, c->entry});
    return out;
}

void hangUpAll() {
    // The table is swapped out under its lock and finished outside it, so thread waits do not hold
    // the table, and the destructor later finds nothing.
    std::map<int, std::shared_ptr<Conn>> all;
    {
        Table& t = table();
        std::lock_guard lock(t.m);
        all.swap(t.conns);
    }
    for (auto& [h, c] : all) finish(c, clock::scaled(kEndWaitMs));
}

void setAnswerTimeoutMs(int ms) {
    // Zero or a negative value brings back the default.
    g_answerWait.store(ms > 0 ? ms : 0);
}

void setHandshakeTimeoutMs(int ms) {
    g_handshakeWait.store(ms > 0 ? ms : 0);
}

void setPskForTests(const std::optional<datachannel::Key>& psk) {
    std::lock_guard lock(g_pskMutex);
    g_testPsk = psk;
}

void setBusyPollUs(int us) {
    // A negative value is stored as 0, so the environment is no longer consulted.
    g_busyPollUs.store(us > 0 ? us : 0);
}

QString statusText(int state) {
    switch (state) {
        case RASCS_OpenPort:
            return QStringLiteral("Opening port");
        case RASCS_PortOpened:
            return QStringLiteral("Port opened");
        case RASCS_ConnectDevice:
            return QStringLiteral("Connecting device");
        case RASCS_DeviceConnected:
            return QStringLiteral("Device connected");
        case RASCS_AllDevicesConnected:
            return QStringLiteral("All devices connected");
        case RASCS_Authenticate:
            return QStringLiteral("Authenticating");
        case RASCS_Authenticated:
            return QStringLiteral("Authenticated");
        case RASCS_Connected:
            return QStringLiteral("Connected/Online");
        case RASCS_Disconnected:
            return QStringLiteral("Disconnected");
        case ERROR_INVALID_HANDLE:
            return QStringLiteral("The handle is invalid");
        case ERROR_CANNOT_OPEN_PHONEBOOK:
            return QStringLiteral("Cannot open the phone book file");
        case ERROR_CANNOT_FIND_PHONEBOOK_ENTRY:
            return QStringLiteral("Cannot find the phone book entry");
        case ERROR_REMOTE_DISCONNECTION:
            return QStringLiteral("The connection was closed by the remote computer");
        case ERROR_AUTHENTICATION_FAILURE:
            return QStringLiteral(
                "Access was denied because the user name and/or password "
                "was invalid on the domain");
        case ERROR_NO_RESPONSES:
            return QStringLiteral("The remote computer did not respond");
        case ERROR_PPP_LCP_TERMINATED:
            return QStringLiteral("The PPP link control protocol was terminated");
        case ERROR_VPN_TIMEOUT_800:
            return QStringLiteral("Unable to establish the VPN connection");
        case ERROR_VPN_REFUSED:
            return QStringLiteral("The remote server is not responding");
        case ERROR_SERVER_NAME_UNRESOLVED:
            return QStringLiteral("The name of the remote access server did not resolve");
        default:
            break;
    }
    // Unknown codes above 600 read as errors and the rest as states; 999 gives "Error 999".
    return state > 600 ? QStringLiteral("Error %1").arg(state)
                       : QStringLiteral("State %1").arg(state);
}

}  // namespace ras

// ---- RasEntryEditor -----------------------------------------------------------

void RasEntryEditor::PPPDefault() {
    // Resets to defaults, keeping only the phonebook location, then sets IP over PPP with header
    // compression and the remote default gateway on.
    const int location = PBLocation;
    *this = RasEntryEditor{};
    PBLocation = location;
    NetProtocols = ras::RASNP_Ip;
    FramingProtocol = ras::RASFP_Ppp;
    setFlag(ras::RASEO_IpHeaderCompression, true);
    setFlag(ras::RASEO_RemoteDefaultGateway, true);
    CountryID = ras::kDefaultCountry;
    CountryCode = ras::kDefaultCountry;
}

int RasEntryEditor::PutAllEntryProps(const QString& name) {
    if (!ras::validName(name)) return ras::ERROR_INVALID_NAME;
    // One value holds every property, so an entry is written whole or not at
    // all: "Name=Value" lines.
    QStringList props{
        "DeviceName=" + DeviceName,
        "DeviceType=" + DeviceType,
        "VpnStrategy=" + QString::number(VpnStrategy),
        "LocalPhoneNumber=" + LocalPhoneNumber,
        "EncryptionType=" + QString::number(EncryptionType),
        "Type=" + QString::number(PType),
        "NetProtocols=" + QString::number(NetProtocols),
        "FramingProtocol=" + QString::number(FramingProtocol),
        "CountryID=" + QString::number(CountryID),
        "CountryCode=" + QString::number(CountryCode),
        "Options=" + QString::number(Options),
    };
    // A newline or carriage return in any value would break the one-row-per-property format, so
    // such values are refused with the name error.
    for (const QString& p : props)
        if (p.contains('\n') || p.contains('\r')) return ras::ERROR_INVALID_NAME;
    Registry reg(ras::rootOf(PBLocation));
    if (!reg.openKey(ras::entryKey(name), true)) return ras::ERROR_CANNOT_OPEN_PHONEBOOK;
    // openKey is passed true here and false in the readers, where failing to open means the entry
    // is not found.
    return reg.writeString("Properties", props.join('\n')) ? 0 : ras::ERROR_CANNOT_OPEN_PHONEBOOK;
}

int RasEntryEditor::PutDialProps(const QString& name) {
    if (!ras::validName(name)) return ras::ERROR_INVALID_NAME;
    Registry reg(ras::rootOf(PBLocation));
    if (!reg.openKey(ras::entryKey(name), false)) return ras::ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
    // An empty password is stored as empty; a non-empty one that cannot be sealed fails rather
    // than being stored plain.
    const QString sealed = Password.isEmpty() ? QString() : protect::protectText(Password);
    if (!Password.isEmpty() && sealed.isEmpty()) return ras::ERROR_CANNOT_OPEN_PHONEBOOK;
    return reg.writeString("UserName", UserName) && reg.writeString("Password", sealed)
               ? 0
               : ras::ERROR_CANNOT_OPEN_PHONEBOOK;
}

int RasEntryEditor::GetAllEntryProps(const QString& name) {
    if (!ras::validName(name)) return ras::ERROR_INVALID_NAME;
    Registry reg(ras::rootOf(PBLocation));
    if (!reg.openKey(ras::entryKey(name), false)) return ras::ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
    QMap<QString, QString> p;
    // A missing Properties value reads as empty. Rows with no '=' or a leading '=' are skipped, a
    // later duplicate replaces an earlier one, and absent numbers read as 0.
    for (const QString& row : reg.readString("Properties").value_or(QString()).split('\n')) {
        const qsizetype eq = row.indexOf('=');
        if (eq > 0) p.insert(row.left(eq), row.mid(eq + 1));
    }
    DeviceName = p.value("DeviceName");
    DeviceType = p.value("DeviceType");
    VpnStrategy = p.value("VpnStrategy").toInt();
    LocalPhoneNumber = p.value("LocalPhoneNumber");
    EncryptionType = p.value("EncryptionType").toInt();
    PType = p.value("Type").toInt();
    NetProtocols = p.value("NetProtocols").toInt();
    FramingProtocol = p.value("FramingProtocol").toInt();
    CountryID = p.value("CountryID").toInt();
    CountryCode = p.value("CountryCode").toInt();
    Options = p.value("Options").toUInt();
    UserName = reg.readString("UserName").value_or(QString());
    // A plain stored password passes through unchanged; a sealed one that cannot be opened becomes
    // empty, and the call still returns 0.
    Password = protect::unprotectText(reg.readString("Password").value_or(QString()));
    return 0;
}

// ---- RasConnection -------------------------------------------------------------

struct RasConnection::Sink {
    // Shared so that a Conn keeps writing to an older state after ConnectEx gives this component a
    // new one.
    std::shared_ptr<std::atomic<int>> state = std::make_shared<std::atomic<int>>(0);
};

RasConnection::RasConnection() : sink_(std::make_shared<Sink>()) {}
RasConnection::~RasConnection() = default;

int RasConnection::ConnectState() const {
    return sink_->state->load();
}

QString RasConnection::StatusStr() const {
    return ras::statusText(ConnectState());
}

int RasConnection::GetDialParams() {
    RasEntryEditor e;
    e.PBLocation = PBLocation;
    const int r = e.GetAllEntryProps(EntryName);
    if (r != 0) {
        sink_->state->store(r);  // so that StatusStr tells what went wrong
        return r;
    }
    UserName = e.UserName;
    Password = e.Password;
    return 0;
}

int RasConnection::ConnectEx(int& handle) {
    // A new dial reports to a new state of its own; an earlier dial no longer
    // changes what this component shows.
    sink_->state = std::make_shared<std::atomic<int>>(0);
    RasEntryEditor e;
    e.PBLocation = PBLocation;
    if (const int r = e.GetAllEntryProps(EntryName); r != 0) {
        sink_->state->store(r);
        return r;
    }
    auto c = std::make_shared<ras::Conn>();
    c->entry = EntryName;
    c->phone = e.LocalPhoneNumber.trimmed();
    c->user = UserName;
    c->pass = Password;
    // Only the L2TP-only strategy dials L2TP; every other value dials PPTP.
    c->proto = e.VpnStrategy == ras::VS_L2tpOnly ? raswire::Proto::L2tp : raswire::Proto::Pptp;
    c->remoteDefault = e.flag(ras::RASEO_RemoteDefaultGateway);
    c->sink = sink_->state;
    {
        ras::Table& t = ras::table();
        std::lock_guard lock(t.m);
        // Handles are handed out under the table lock: the first dial gets 0x10000 (65536), the
        // next 65537.
        c->handle = t.next++;
        if (t.next > 0x7fff0000) t.next = 0x10000;
        t.conns[c->handle] = c;
    }
    handle = c->handle;
    if (UserName.isEmpty()) {
        // Nothing to log in with: fails as the line would.
        c->setState(ras::ERROR_AUTHENTICATION_FAILURE);
        // Returns 0 with the handle registered; the failure shows only in the state.
        return 0;
    }
    ras::start(c);
    return 0;
}

int RasConnection::CurrentStatusEx(int handle, int reserved) {
    (void)reserved;
    const auto c = ras::find(handle);
    if (!c) {
        // An unknown handle reads as Disconnected, so StatusStr shows a finished dial.
        sink_->state->store(ras::RASCS_Disconnected);
        return ras::ERROR_INVALID_HANDLE;
    }
    sink_->state->store(c->state.load());
    return 0;
}

int RasConnection::DisconnectEx(int handle, int reserved, bool wait, int timeoutMs) {
    (void)reserved;
    (void)wait;  // the session is always let end; the time-out bounds the wait
    std::shared_ptr<ras::Conn> c;
    {
        ras::Table& t = ras::table();
        std::lock_guard lock(t.m);
        const auto it = t.conns.find(handle);
        if (it == t.conns.end()) return ras::ERROR_INVALID_HANDLE;
        c = it->second;
        // Erasing the handle before finish means no status call finds it while it ends.
        t.conns.erase(it);
    }
    // A session ends within one poll slice; only a dial thread held in a host
    // lookup takes the whole wait, and never longer.
    ras::finish(c, clock::scaled(timeoutMs));
    // Only when this component still shows that dial; after a newer ConnectEx the states differ
    // and the newer one is left alone.
    if (c->sink == sink_->state) sink_->state->store(ras::RASCS_Disconnected);
    return 0;
}

int RasConnection::ValidateName(const QString& name) const {
    if (!ras::validName(name)) return ras::ERROR_INVALID_NAME;
    Registry reg(ras::rootOf(PBLocation));
    // A valid name that is free gives 0; a taken one gives ERROR_ALREADY_EXISTS.
    return reg.keyExists(ras::entryKey(name)) ? ras::ERROR_ALREADY_EXISTS : 0;
}

bool RasConnection::GetConnection(ras::ActiveConnection* out) const {
    const auto all = ras::activeConnections();
    if (all.empty()) return false;
    *out = all.front();
    return true;
}

int RasConnection::DeletePhonebook() {
    if (!ras::validName(EntryName)) return ras::ERROR_INVALID_NAME;
    Registry reg(ras::rootOf(PBLocation));
    if (!reg.keyExists(ras::entryKey(EntryName))) return ras::ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
    if (!reg.deleteKey(ras::entryKey(EntryName))) return ras::ERROR_CANNOT_OPEN_PHONEBOOK;
    EntryName.clear();
    return 0;
}

int RasConnection::GetProtocolEx(int handle, QString* clientAddress) const {
    const auto c = ras::find(handle);
    if (!c) return ras::ERROR_INVALID_HANDLE;
    // The thread writes the address under m, so it is read under m too.
    std::lock_guard lock(c->m);
    *clientAddress = c->clientAddress;
    return 0;
}

int RasConnection::GetEntryProperties(const QString& name, QString* phoneCanonical) const {
    RasEntryEditor e;
    e.PBLocation = PBLocation;
    const int r = e.GetAllEntryProps(name);
    if (r == 0) *phoneCanonical = e.LocalPhoneNumber;
    return r;
}

// ---- RasStatistics -------------------------------------------------------------

void RasStatistics::bind(int slot, int handle) {
    // Slot 0 holds the totals and cannot be bound; out-of-range slots are ignored.
    if (slot > 0 && slot < kSlots) handles_[slot] = handle;
}

int RasStatistics::bound(int slot) const {
    return slot >= 0 && slot < kSlots ? handles_[slot] : 0;
}

void RasStatistics::GetPerfStats() {
    PerfXmitCur[0] = PerfRecvCur[0] = 0;
    for (int s = 1; s < kSlots; ++s) {
        PerfXmitCur[s] = PerfRecvCur[s] = 0;
        const auto c = handles_[s] ? ras::find(handles_[s]) : nullptr;
        if (!c) continue;
        // Counts since the last reset, cut to 32 bits: 5000000000 bytes sent against a base of 0
        // shows 705032704.
        PerfXmitCur[s] = static_cast<quint32>(c->sentBytes() - c->xmitBase.load());
        PerfRecvCur[s] = static_cast<quint32>(c->receivedBytes() - c->recvBase.load());
        // Slot 0 sums the bound slots whose handle is still in the table; unbound or ended slots
        // show 0.
        PerfXmitCur[0] += PerfXmitCur[s];
        PerfRecvCur[0] += PerfRecvCur[s];
    }
}

void RasStatistics::ResetPerfStats() {
    for (int s = 1; s < kSlots; ++s) {
        const auto c = handles_[s] ? ras::find(handles_[s]) : nullptr;
        if (!c) continue;
        // The bases become the current totals, so the next GetPerfStats starts from zero for that
        // connection.
        c->xmitBase.store(c->sentBytes());
        c->recvBase.store(c->receivedBytes());
    }
    for (int s = 0; s < kSlots; ++s) PerfXmitCur[s] = PerfRecvCur[s] = 0;
}

}  // namespace dz
