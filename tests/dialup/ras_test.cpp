// The remote-access stand-in against line stand-ins on loopback: phone book,
// dial, state, failures with their error codes, traffic counters, hang-up.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTest>

#include "dataplane.h"
#include "platform/protect.h"
#include "platform/registry.h"
#include "standins.h"
#include "testenv.h"

using namespace dz;

namespace {

class RasStandIn : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(lines.ok()); }
    void TearDown() override {
        // This undoes the key and handshake-timeout overrides that the wrong-key test sets.
        // Without it, a later test in the same process would dial with a data-channel key that
        // does not match the entry's password.
        ras::setPskForTests(std::nullopt);
        ras::setHandshakeTimeoutMs(0);
    }

    // Writes an entry for `phone` with the given credentials and protocol.
    void writeEntry(const QString& name, const QString& phone, const QString& user,
                    const QString& pass, int strategy = ras::VS_PptpOnly) {
        RasEntryEditor e;
        // The defaults are filled in first, so the fields set below override them rather than
        // being overwritten by them.
        e.PPPDefault();
        // Phone-book location 1 is the same one that dial() reads from, so the entry written here
        // is the one dialled.
        e.PBLocation = 1;
        e.DeviceType = "vpn";
        e.VpnStrategy = strategy;
        e.LocalPhoneNumber = phone;
        e.UserName = user;
        e.Password = pass;
        // The entry must exist before its dial properties are stored: PutDialProps on an unknown
        // name returns ERROR_CANNOT_FIND_PHONEBOOK_ENTRY, as the phone-book test shows.
        ASSERT_EQ(e.PutAllEntryProps(name), 0);
        ASSERT_EQ(e.PutDialProps(name), 0);
    }

    // Dials `name` and waits for a final state (connected or an error).
    int dial(RasConnection& con, const QString& name, int* handle) {
        con.EntryName = name;
        con.PBLocation = 1;
        // EXPECT is used rather than ASSERT because gtest's ASSERT macros only work in functions
        // returning void, and this helper returns the state.
        EXPECT_EQ(con.GetDialParams(), 0);
        EXPECT_EQ(con.ConnectEx(*handle), 0);
        EXPECT_NE(*handle, 0);
        (void)QTest::qWaitFor(
            [&] {
                const int s = con.ConnectState();
                // The wait ends on Connected or on any value from 601 to 8191. That range holds
                // every error code these tests expect, such as 619, 691, 800, 809 and 868. If 5000
                // ms pass, the last state is returned anyway and the caller's comparison fails.
                return s == ras::RASCS_Connected || (s > 600 && s < 8192);
            },
            5000);
        return con.ConnectState();
    }

    test::TempStores stores;
    test::StandIns lines;
};

TEST(RasWire, AcceptNamesTheUdpPortAndASessionIdStrictly) {
    // The message ends in a newline, which trimmed() removes before parsing. The session id is
    // written as eight lower-case hex digits, so 1 becomes "00000001".
    const auto ok = raswire::parseAnswer(
        raswire::acceptMessage("10.99.0.2", "10.77.1.11", 1723, 0x00c0ffee).trimmed());
    ASSERT_EQ(ok.kind, raswire::Answer::Kind::Accept);
    EXPECT_EQ(ok.clientAddress, "10.99.0.2");
    EXPECT_EQ(ok.exitAddress, "10.77.1.11");
    EXPECT_EQ(ok.udpPort, 1723);
    EXPECT_EQ(ok.sessionId, 0x00c0ffeeu);
    EXPECT_EQ(raswire::acceptMessage("10.99.0.2", "10.77.1.11", 65535, 1),
              "ACCEPT 10.99.0.2 10.77.1.11 65535 00000001\n");
    const char* bad[] = {
        "ACCEPT 10.99.0.2 10.77.1.11",                  // the old form
        "ACCEPT 10.99.0.2 10.77.1.11 1723",             // no session id
        "ACCEPT 10.99.0.2 10.77.1.11 0 0000abcd",       // port 0
        "ACCEPT 10.99.0.2 10.77.1.11 65536 0000abcd",   // beyond the ports
        "ACCEPT 10.99.0.2 10.77.1.11 +1723 0000abcd",   // a sign
        "ACCEPT 10.99.0.2 10.77.1.11 01723 0000abcd",   // a leading zero
        "ACCEPT 10.99.0.2 10.77.1.11 1723 00000000",    // session id 0
        "ACCEPT 10.99.0.2 10.77.1.11 1723 0000ABCD",    // upper case
        "ACCEPT 10.99.0.2 10.77.1.11 1723 abcd",        // too short
        "ACCEPT 10.99.0.2 10.77.1.11 1723 0000abcde",   // too long
        "ACCEPT 10.99.0.2 10.77.1.11 1723 0x00abcd",    // not hex digits only
        "ACCEPT 10.99.0.2 10.77.1.11 1723 0000abcd x",  // a field more
        "ACCEPT 10.99.0.2 10.77.1.11  1723 0000abcd",   // two blanks
        "ACCEPT 10.99.0.300 10.77.1.11 1723 0000abcd",  // not an address
    };
    // Each malformed form must be rejected as a whole. A line that is only partly wrong is never
    // accepted as a partial Accept.
    for (const char* line : bad)
        EXPECT_EQ(raswire::parseAnswer(line).kind, raswire::Answer::Kind::Invalid) << line;
}

TEST_F(RasStandIn, PhoneBookKeepsTheEntryAndProtectsThePassword) {
    writeEntry("0307953045", "127.0.0.11", "demo", "demo123");
    RasConnection con;
    // A name already in the phone book, a free name and a name with a backslash each give a
    // distinct result. The registry path below joins entry names with a backslash.
    EXPECT_EQ(con.ValidateName("0307953045"), ras::ERROR_ALREADY_EXISTS);
    EXPECT_EQ(con.ValidateName("other"), 0);
    EXPECT_EQ(con.ValidateName("a\\b"), ras::ERROR_INVALID_NAME);
    Registry reg(RegRoot::LocalMachine);
    ASSERT_TRUE(reg.openKey(QString(ras::kPhonebookKey) + "\\0307953045", false));
    const QString stored = reg.readString("Password").value_or(QString());
    // The registry holds only the protected form of the password, yet GetDialParams still hands
    // back the plain text.
    EXPECT_TRUE(protect::isProtected(stored));
    EXPECT_FALSE(stored.contains("demo123"));
    QString phone;
    EXPECT_EQ(con.GetEntryProperties("0307953045", &phone), 0);
    EXPECT_EQ(phone, "127.0.0.11");
    con.EntryName = "0307953045";
    EXPECT_EQ(con.GetDialParams(), 0);
    EXPECT_EQ(con.UserName, "demo");
    EXPECT_EQ(con.Password, "demo123");
    // Deleting removes the entry named by EntryName and clears that field. That is why the name is
    // set again before the second delete, which then finds nothing.
    EXPECT_EQ(con.DeletePhonebook(), 0);
    EXPECT_TRUE(con.EntryName.isEmpty());
    EXPECT_TRUE(ras::entryNames().empty());
    con.EntryName = "0307953045";
    EXPECT_EQ(con.DeletePhonebook(), ras::ERROR_CANNOT_FIND_PHONEBOOK_ENTRY);
    EXPECT_EQ(con.GetDialParams(), ras::ERROR_CANNOT_FIND_PHONEBOOK_ENTRY);
    // StatusStr describes the last error code that the connection returned.
    EXPECT_EQ(con.StatusStr(), "Cannot find the phone book entry");
    RasEntryEditor e;
    EXPECT_EQ(e.PutDialProps("missing"), ras::ERROR_CANNOT_FIND_PHONEBOOK_ENTRY);
}

TEST_F(RasStandIn, DialConnectsCountsTrafficAndHangsUp) {
    writeEntry("e1", "127.0.0.11", "demo", "demo123");
    RasConnection con;
    int h = 0;
    ASSERT_EQ(dial(con, "e1", &h), ras::RASCS_Connected);
    EXPECT_EQ(con.StatusStr(), "Connected/Online");
    QString client;
    EXPECT_EQ(con.GetProtocolEx(h, &client), 0);
    EXPECT_TRUE(client.startsWith("10.99.")) << client.toStdString();
    ras::ActiveConnection first;
    ASSERT_TRUE(con.GetConnection(&first));
    EXPECT_EQ(first.handle, h);
    EXPECT_EQ(first.entryName, "e1");

    RasStatistics per;
    per.bind(1, h);
    (void)QTest::qWaitFor(
        [&] {
            per.GetPerfStats();
            // The wait ends once more than 2000 bytes have flowed each way on counter index 0.
            return per.PerfXmitCur[0] > 2000 && per.PerfRecvCur[0] > 2000;
        },
        5000);
    EXPECT_GT(per.PerfXmitCur[0], 2000u);
    EXPECT_GT(per.PerfRecvCur[0], 2000u);
    ASSERT_EQ(lines.lines->sessions().size(), 1u);
    EXPECT_EQ(lines.lines->sessions()[0].account, "demo");
    EXPECT_EQ(lines.lines->sessions()[0].clientAddress, client);
    per.ResetPerfStats();
    per.GetPerfStats();
    // The reset zeroes the counters, so only traffic that arrives after it is counted.
    EXPECT_LT(per.PerfRecvCur[0], 1300u);  // at most one keep-alive since the reset

    EXPECT_EQ(con.DisconnectEx(h, 0, true, 3000), 0);
    EXPECT_EQ(con.ConnectState(), ras::RASCS_Disconnected);
    EXPECT_TRUE(ras::activeConnections().empty());
    // After the hang-up the handle is no longer known, so status queries on it fail.
    EXPECT_EQ(con.CurrentStatusEx(h, 0), ras::ERROR_INVALID_HANDLE);
    // The line side removes its session on its own schedule, so the test polls for that rather
    // than checking once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return lines.lines->sessions().empty(); }, 3000));
}

TEST_F(RasStandIn, FailuresGiveTheirErrorCodes) {
    const QString free = "127.0.0.99";  // no line listens there
    // In refuse mode this line answers every dial with code 619, and the dial reports that code as
    // its state.
    lines.lines->setMode("127.0.0.19", server::LineStandIns::Mode::Refuse, 619);
    struct Case {
        const char* what;
        QString phone, user, pass;
        int strategy;
        int code;
    } cases[] = {
        {"wrong password", "127.0.0.11", "demo", "nope", ras::VS_PptpOnly, 691},
        {"expired account", "127.0.0.11", "expired", "expired123", ras::VS_PptpOnly, 691},
        {"no user name", "127.0.0.11", "", "", ras::VS_PptpOnly, 691},
        {"L2TP on a line without it", "127.0.0.13", "demo", "demo123", ras::VS_L2tpOnly, 809},
        {"unreachable", free, "demo", "demo123", ras::VS_PptpOnly, 800},
        {"refused with a code", "127.0.0.19", "demo", "demo123", ras::VS_PptpOnly, 619},
        {"name that does not resolve", "no-such-line.invalid", "demo", "demo123", ras::VS_PptpOnly,
         868},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case rewrites the same entry "f", so each dial uses only that case's phone,
        // credentials and protocol.
        writeEntry("f", c.phone, c.user, c.pass, c.strategy);
        RasConnection con;
        int h = 0;
        EXPECT_EQ(dial(con, "f", &h), c.code);
        // Hanging up a failed dial still returns 0 and releases its handle before the next case
        // dials.
        EXPECT_EQ(con.DisconnectEx(h, 0, true, 3000), 0);
    }
    // L2TP on a line with it connects.
    writeEntry("g", "127.0.0.11", "demo", "demo123", ras::VS_L2tpOnly);
    RasConnection con;
    int h = 0;
    EXPECT_EQ(dial(con, "g", &h), ras::RASCS_Connected);
}

TEST_F(RasStandIn, SilentLineGives721AndDroppedSessionDisconnects) {
    lines.lines->setMode("127.0.0.11", server::LineStandIns::Mode::Silent);
    // A 300 ms answer timeout lets the silent line fail with ERROR_NO_RESPONSES well inside
    // dial()'s 5000 ms wait.
    ras::setAnswerTimeoutMs(300);
    writeEntry("s", "127.0.0.11", "demo", "demo123");
    RasConnection con;
    int h = 0;
    EXPECT_EQ(dial(con, "s", &h), ras::ERROR_NO_RESPONSES);
    con.DisconnectEx(h, 0, true, 3000);

    lines.lines->setMode("127.0.0.11", server::LineStandIns::Mode::Normal);
    ASSERT_EQ(dial(con, "s", &h), ras::RASCS_Connected);
    // "ok 1" means one session on that line was dropped.
    EXPECT_EQ(lines.lines->command("drop 127.0.0.11"), "ok 1");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            // Status is polled in each round so the connection notices the drop and moves to
            // Disconnected.
            con.CurrentStatusEx(h, 0);
            return con.ConnectState() == ras::RASCS_Disconnected;
        },
        3000));
    // Still listed until it is hung up, as the system keeps a dropped handle.
    EXPECT_EQ(ras::activeConnections().size(), 1u);
    con.DisconnectEx(h, 0, true, 3000);
    EXPECT_TRUE(ras::activeConnections().empty());
}

TEST_F(RasStandIn, DialDoesTheDataChannelHandshakeAndCountsItsDatagrams) {
    // One keep-alive at the start, then none for the rest of the test: the
    // counts stand still once the dial is up.
    lines.lines->setKeepAlive(600000, 0);
    writeEntry("d", "127.0.0.11", "demo", "demo123");
    RasConnection con;
    int h = 0;
    ASSERT_EQ(dial(con, "d", &h), ras::RASCS_Connected);
    ASSERT_EQ(lines.lines->sessions().size(), 1u);
    const auto session = lines.lines->sessions()[0];
    EXPECT_NE(session.sessionId, 0u);
    // The line counts its handshake once the confirming message has arrived,
    // which may be just after the dial reports the connection up.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return lines.lines->dataPlane().stats(session.sessionId).channel.handshakes == 1u; },
        3000));
    // Client to line: the dial line, the answer to the keep-alive, the
    // initiation (header 16, ephemeral key 32, payload 8 and its tag 16) and
    // the empty data message that confirms the new keys (header and tag).
    const quint64 tcpOut =
        raswire::dialMessage(raswire::Proto::Pptp, "demo", "demo123").size() + sizeof "PONG \n" - 1;
    RasStatistics per;
    per.bind(1, h);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            per.GetPerfStats();
            // 72 is the initiation, 16 + 32 + 8 + 16 bytes. 32 is the confirming empty data
            // message: a 16-byte header and a 16-byte tag. Both are added to the TCP bytes on
            // counter index 1.
            return per.PerfXmitCur[1] == tcpOut + 72 + 32;
        },
        3000))
        << per.PerfXmitCur[1];
    // Both ends count the same bytes each way.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            per.GetPerfStats();
            const auto s = lines.lines->sessions();
            // Each direction is checked against the opposite counter on the line: what the client
            // sends, the line receives, and what the line sends, the client receives.
            return s.size() == 1 && s[0].received == per.PerfXmitCur[1] &&
                   s[0].sent == per.PerfRecvCur[1];
        },
        3000));
    EXPECT_EQ(con.DisconnectEx(h, 0, true, 3000), 0);
}

TEST_F(RasStandIn, WrongDataChannelKeyFailsWith691AndAHangUpEndsTheHandshakeAtOnce) {
    // The key comes from the right user name with a wrong password. The dial line's credentials
    // still pass, and only the data-channel handshake fails.
    ras::setPskForTests(datachannel::derivePsk("demo", "not the password"));
    writeEntry("w", "127.0.0.11", "demo", "demo123");
    RasConnection con;
    int h = 0;
    struct Case {
        int waitMs;
        bool hangUpEarly;
    } cases[] = {{300, false}, {60000, true}};
    for (const Case& c : cases) {
        ras::setHandshakeTimeoutMs(c.waitMs);
        if (c.hangUpEarly) {
            con.EntryName = "w";
            // The dial parameters loaded in the first case stay in con, so only the name is set
            // before dialling again.
            ASSERT_EQ(con.ConnectEx(h), 0);
            // Once the line shows a session, the handshake is under way, and the hang-up below
            // interrupts it.
            ASSERT_TRUE(QTest::qWaitFor([&] { return !lines.lines->sessions().empty(); }, 3000));
        } else {
            EXPECT_EQ(dial(con, "w", &h), ras::ERROR_AUTHENTICATION_FAILURE);
            EXPECT_TRUE(QTest::qWaitFor([&] { return lines.lines->sessions().empty(); }, 3000));
        }
        QElapsedTimer t;
        t.start();
        EXPECT_EQ(con.DisconnectEx(h, 0, true, 3000), 0);
        // Both hang-ups must return within 1000 ms. In the second case this shows the hang-up cuts
        // short the 60 s handshake wait instead of waiting for it.
        EXPECT_LT(t.elapsed(), 1000);
        EXPECT_EQ(con.ConnectState(), ras::RASCS_Disconnected);
    }
    // The right key connects again.
    ras::setPskForTests(std::nullopt);
    // With the override cleared, the same connection object dials successfully again.
    EXPECT_EQ(dial(con, "w", &h), ras::RASCS_Connected);
    EXPECT_EQ(con.DisconnectEx(h, 0, true, 3000), 0);
}

TEST_F(RasStandIn, AdminCommands) {
    auto& l = *lines.lines;
    EXPECT_EQ(l.command("refuse 127.0.0.11 691"), "ok");
    EXPECT_EQ(l.command("refuse 127.0.0.11 x"), "error code must be a positive number");
    EXPECT_EQ(l.command("silent 127.0.0.11"), "ok");
    EXPECT_EQ(l.command("normal 127.0.0.11"), "ok");
    EXPECT_EQ(l.command("sessions"), "ok 0");
    // A lone word fails on the missing address before its command name is checked. Only "bogus x"
    // reaches the unknown-command error.
    EXPECT_EQ(l.command("bogus"), "error missing address");
    EXPECT_EQ(l.command("bogus x"), "error unknown command");
    EXPECT_EQ(l.listenAdmin("0.0.0.0:0"), 0);
}

}  // namespace
