#pragma once

#include <QPersistentModelIndex>
#include <QString>
#include <memory>
#include <vector>

namespace dz {

class IniDocument;

// One route record: three dotted-quad texts. An empty `destionation` marks a
// free entry.
struct Tmyrouter {
    QString destionation;
    QString mask;
    QString gateway;
};
using Tmyrouters = std::vector<Tmyrouter>;

// The client's whole session, grouped as its three modules group it, plus the
// main window's non-visual fields. Every subsystem reads and writes these
// directly; "flag texts" hold "2" for on and "1" for off, compared as texts.
struct Session {
    // Common state that outlives any window.
    struct Comm {
        bool loginok = false;
        bool speedtesting = false;
        bool vpnconnected = false;
        bool ownaccountdial = true;
        QString userid;
        QString userpass;
        bool routerlist2added = false;
        bool defroutereplaced = false;
        bool routerlistipadded = false;
        bool routerlistdnsadded = false;
        std::shared_ptr<IniDocument> lineini;
        int connhandle = 0;
        QString apppath;
    } comm;

    // State of the main window's work.
    struct MainFrm {
        int langid = 0;
        QString svrhost;
        QString svrhostbak;
        QString ipshowhost;
        QString newversion;
        QString updatemode;
        QString updateurl;
        QString updatechoice;
        QString ipchangeenabled;
        QString regurl;
        QString rechargeurl;
        QString passurl;
        QString checkpart1;
        QString checkpart2;
        QString checkcode;
        QString linetype;
        QString serverip;
        QString uniqueid;
        double dialstarttime = 0.0;
        QString rasentryname;
        QPersistentModelIndex changenode;
        int searchareaindex = 0;  // the area index remembered by a line-name search
        QString localdns;
        QString dnsstate;
        QString dnssource;
        QString vpndns;
        int hotkeyid = 0;
        QString opt_aclcheck, opt_acltime, opt_acldelcheck;
        QString opt_shortcutkeycheck, opt_shortcutname, opt_shortcutdelcheck;
        QString opt_redialcheck, opt_redialtime;
        QString opt_taskmincheck;
        QString opt_stoplocalcheck;
    } mainfrm;

    // What the login learned from the service.
    struct FrmLogin {
        QString userinfo;
        QString userpeerip;
        QString bypassip;
        QString userdigest;
        QString passdigest;
        QString userviewstr;
        QString accountexpired;  // "2" when the user check answered "expire"
        int remindcount = 0;
        int vercheckcount = 0;
    } login;

    // Non-visual fields of the main window.
    struct Fields {
        Tmyrouters routerlist2, routerlistdef, routerlistdef2, routerlistip, routerlistdns;
        QString routergwdef;
        QString gwipdef;
        quint32 ifindexdef = 0;
    } frm;
};

// The process-wide session.
Session& state();
// Back to the initial values (tests; a new process starts this way).
void resetState();

}  // namespace dz
