#pragma once

#include <QString>
#include <QtGlobal>
#include <memory>
#include <optional>
#include <vector>

#include "platform/datachannel.h"

// The remote-access stand-in: phone book, dial parameters, asynchronous dial,
// connection state, hang-up, projection and traffic counters, with the state
// numbers and result codes of the system the client was written for
// (0 = success, RAS error codes otherwise).
//
// Phone book: one registry key per entry under kPhonebookKey, in the
// local-machine store for the all-users book (location 1) and in the
// current-user store otherwise. The dial password is kept in protected form.
//
// A dial is a session with the line stand-in at the entry's phone number on
// the line port (platform/rasprotocol.h), run on a thread of its own; the
// component that started it sees its state change as the dial goes on. Where
// the platform allows one (platform/tunnel.h), a connection that is up has an
// adapter carrying the client address and, when the entry asks for it, the
// default route. After the line accepts, the dial completes the data
// channel's handshake with the line over UDP; a packet pump (platform/
// packetpump.h) then carries the adapter's packets until the hang-up. The
// traffic counters count the session's bytes and the data channel's
// datagrams both ways.
//
// Failures and the error codes they give:
//   entry missing                          623  (phone-book entry not found)
//   phone book cannot be written           621  (cannot open the phone book)
//   invalid entry name                     123  (invalid name)
//   no user name in the dial parameters    691  (authentication failed)
//   the phone number does not resolve      868  (server name did not resolve)
//   line unreachable (refused, no route)   800  (VPN connection not made)
//   line closed the session before answer  628  (closed by the remote computer)
//   line sent no answer within the wait    721  (remote computer did not respond)
//   line answered something unreadable     734  (link control protocol ended)
//   the data channel's handshake fails     691  (the line holds other credentials)
//   line refused: its own code, e.g. 691 for credentials it refuses and 809
//   for L2TP on a line without it
//   unknown connection handle              6    (invalid handle)
namespace dz {

namespace ras {

constexpr int RASCS_OpenPort = 0;
constexpr int RASCS_PortOpened = 1;
constexpr int RASCS_ConnectDevice = 2;
constexpr int RASCS_DeviceConnected = 3;
constexpr int RASCS_AllDevicesConnected = 4;
constexpr int RASCS_Authenticate = 5;
constexpr int RASCS_Authenticated = 14;
constexpr int RASCS_Connected = 8192;
constexpr int RASCS_Disconnected = 8193;

constexpr int ERROR_INVALID_HANDLE = 6;
constexpr int ERROR_INVALID_NAME = 123;
constexpr int ERROR_ALREADY_EXISTS = 183;
constexpr int ERROR_CANNOT_OPEN_PHONEBOOK = 621;
constexpr int ERROR_CANNOT_FIND_PHONEBOOK_ENTRY = 623;
constexpr int ERROR_REMOTE_DISCONNECTION = 628;
constexpr int ERROR_AUTHENTICATION_FAILURE = 691;
constexpr int ERROR_NO_RESPONSES = 721;
constexpr int ERROR_PPP_LCP_TERMINATED = 734;
constexpr int ERROR_VPN_TIMEOUT_800 = 800;
constexpr int ERROR_VPN_REFUSED = 809;
constexpr int ERROR_SERVER_NAME_UNRESOLVED = 868;

// RASEO_ option bits of an entry.
enum : quint32 {
    RASEO_IpHeaderCompression = 0x8,
    RASEO_RemoteDefaultGateway = 0x10,
    RASEO_SwCompression = 0x200,
    RASEO_RequireEncryptedPw = 0x400,
    RASEO_RequireDataEncryption = 0x1000,
    RASEO_PromoteAlternates = 0x8000,
    RASEO_RequirePAP = 0x40000,
    RASEO_Custom = 0x100000,
    RASEO_PreviewPhoneNumber = 0x200000,
    RASEO_PreviewUserPw = 0x1000000,
    RASEO_RequireCHAP = 0x8000000,
    RASEO_RequireMsCHAP = 0x10000000,
    RASEO_RequireMsCHAP2 = 0x20000000,
};
constexpr int RASNP_Ip = 4;
constexpr int RASFP_Ppp = 1;
constexpr int RASET_Vpn = 2;  // typeVNP
constexpr int VS_PptpOnly = 1;
constexpr int VS_L2tpOnly = 3;
constexpr int ET_RequireMax = 2;  // encrypt128bit
constexpr int ET_Optional = 3;    // encryptOptional
constexpr int kDefaultCountry = 86;

// Where the phone book's entries are kept in the registry store.
extern const char kPhonebookKey[];

// Every entry name of a phone book (1: all users, else the current user's).
std::vector<QString> entryNames(int pbLocation = 1);

// One active connection as the system lists it.
struct ActiveConnection {
    int handle = 0;
    QString entryName;
};
// The connections not yet hung up, oldest first.
std::vector<ActiveConnection> activeConnections();
// Hangs every connection up (the end of the process does it too), waiting
// at most 3000 ms for each dial's thread.
void hangUpAll();

// Waits for an accepted session's answer this long (scaled) before the dial
// fails with 721. Tests may shorten it; 0 restores the default (30000 ms).
void setAnswerTimeoutMs(int ms);

// The data channel's handshake (platform/datachannel.h) must complete within
// this wait (scaled) after the line accepts, else the dial fails with 691.
// Tests may shorten it; 0 restores the default (5000 ms).
void setHandshakeTimeoutMs(int ms);
// Tests: dial with this pre-shared key instead of the one of the dial's
// credentials (nullopt: the credentials' again).
void setPskForTests(const std::optional<datachannel::Key>& psk);
// The packet pump's busy poll after traffic (PacketPump::Options::busyPollUs)
// for connections made from then on; 0 turns it off. Until it is called,
// $DIZIZADORUZ_PUMP_BUSY_POLL_US (microseconds, at most 100000), else
// packet::kDefaultBusyPollUs. Only a connection with an adapter polls.
void setBusyPollUs(int us);

// Status text of a state or error code.
QString statusText(int state);

}  // namespace ras

// The properties of one phone-book entry and its dial parameters; writes
// them (`rasedt`).
class RasEntryEditor {
  public:
    // Every property back to its default, then TCP/IP, IP header compression
    // and the remote default gateway on, PPP framing, the default country.
    void PPPDefault();
    // Writes every property as entry `name`; 0 or an error code.
    int PutAllEntryProps(const QString& name);
    // Stores UserName and Password for entry `name` (the password protected).
    int PutDialProps(const QString& name);
    // Reads the entry `name` back into the properties; 0 or an error code.
    int GetAllEntryProps(const QString& name);

    int PBLocation = 1;
    QString DeviceName;
    QString DeviceType;
    int VpnStrategy = 0;
    QString LocalPhoneNumber;
    QString UserName;
    QString Password;
    int EncryptionType = 0;
    int PType = 0;
    int NetProtocols = 0;
    int FramingProtocol = 0;
    int CountryID = 0;
    int CountryCode = 0;
    quint32 Options = 0;  // RASEO_ bits; the b... accessors below read and set them

    bool flag(quint32 bit) const { return (Options & bit) != 0; }
    void setFlag(quint32 bit, bool on) { Options = on ? (Options | bit) : (Options & ~bit); }
};

// Dial, state, hang-up and phone-book removal (`rascon`).
class RasConnection {
  public:
    RasConnection();
    ~RasConnection();
    RasConnection(const RasConnection&) = delete;
    RasConnection& operator=(const RasConnection&) = delete;

    QString EntryName;
    int PBLocation = 1;
    QString UserName;  // filled by GetDialParams
    QString Password;

    // The state the component holds: set by the running dial, by
    // CurrentStatusEx and reset to 0 by ConnectEx.
    int ConnectState() const;
    // Text of that state: "Connected/Online" when connected.
    QString StatusStr() const;

    // Stored credentials of EntryName into UserName and Password.
    int GetDialParams();
    // Starts the dial of EntryName; stores the new handle. 0 when started.
    int ConnectEx(int& handle);
    // Asks for the state of `handle` and stores it in the component.
    int CurrentStatusEx(int handle, int reserved);
    // Hangs `handle` up and waits up to `timeoutMs` for the dial's thread to
    // end, never longer (a thread held in a host lookup is let go and ends by
    // itself). The state is Disconnected afterwards.
    int DisconnectEx(int handle, int reserved, bool wait, int timeoutMs);
    // RasValidateEntryName: 0 when `name` is free, 183 when it exists, 123
    // when it cannot be a name.
    int ValidateName(const QString& name) const;
    // The first active connection; false when there is none.
    bool GetConnection(ras::ActiveConnection* out) const;
    // Deletes EntryName from the phone book; clears EntryName on success.
    int DeletePhonebook();
    // The client address the line assigned to `handle` (empty when none).
    int GetProtocolEx(int handle, QString* clientAddress) const;
    // The canonical phone number of entry `name`.
    int GetEntryProperties(const QString& name, QString* phoneCanonical) const;

  private:
    struct Sink;
    std::shared_ptr<Sink> sink_;
};

// Traffic counters of the connections bound to its slots (`rasper`). Slot 0
// holds the totals of slots 1 and 2.
class RasStatistics {
  public:
    static constexpr int kSlots = 3;
    quint32 PerfXmitCur[kSlots] = {};
    quint32 PerfRecvCur[kSlots] = {};

    void bind(int slot, int handle);
    int bound(int slot) const;
    // Refreshes the counters from the bound connections.
    void GetPerfStats();
    // Every counter back to zero from now on.
    void ResetPerfStats();

  private:
    int handles_[kSlots] = {};
};

}  // namespace dz
