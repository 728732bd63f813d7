#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "platform/icmp.h"

class QTimer;
class QWidget;

namespace dz {

struct MainControls;
class LineTree;
class TForm1;
class WorkerPool;

// Latency measurement of the listed lines.
//
// The batch test (`btn_speed`) pings every row again and again until it is
// stopped: a feeding thread queues one task per row every 50 ms and has the
// list re-sorted at the end of each pass; a pool of 10 to 40 workers sends
// one echo per task; results reach the rows on the GUI thread, and `Timer1`
// re-sorts the list every 2000 ms.
//
// The single test (`cesu`, the pop-up's "单个测速", the dialog's retry) sends
// seven echoes to the chosen line and shows each reply in the speed-test
// window `Form1`, which this object creates once.
class LatencyTester : public QObject {
    Q_OBJECT
  public:
    using Pinger = std::function<icmp::EchoResult(const QString& host, const icmp::EchoOptions&)>;

    // `window` is the main window: the speed-test window is placed beside it
    // and owned by it.
    LatencyTester(MainControls& c, LineTree& tree, QWidget* window, QObject* parent = nullptr);
    ~LatencyTester() override;

    // Replaces the echo client (tests).
    void setPinger(Pinger pinger) { pinger_ = std::move(pinger); }

    // Event handlers.
    void btn_speedClick();
    void Timer1Timer();
    void cesuClick();

    // Ends a running batch test without sorting again (the "connected"
    // announcement and the close sequence): `speedtesting` false, the idle
    // caption, the feeding thread ended, `Timer1` stopped.
    void stopBatch();

    bool running() const { return running_; }
    QTimer* Timer1() const { return timer1_; }
    TForm1* Form1() const;

    // Button caption after a language change.
    void retranslate();

    // Pool figures: requests waiting for a reply now, the most at any moment
    // since the test started, and requests sent since then.
    int outstanding() const;
    int maxOutstanding() const;
    qint64 requestsSent() const;
    int poolThreads() const;

    // The delay shown for a round-trip time in whole milliseconds: nine
    // tenths, rounded down.
    static int delayFromRtt(int rttMs);
    // The delay text of a line that did not answer.
    static QString failureText();

  signals:
    // A result was written into a row (tests and figures).
    void resultApplied(quint64 rowId);

  private:
    struct Run;
    void startBatch();
    void endRun();
    void endOfPass(quint64 generation);
    void applyResult(quint64 generation, quint64 rowId, const icmp::EchoResult& result);
    void handOverSnapshot();
    void setCaption();
    void feed(std::shared_ptr<Run> run, Pinger pinger);
    icmp::EchoResult pingOffThread(const QString& host, const icmp::EchoOptions& options);

    MainControls& c_;
    LineTree& tree_;
    QPointer<QWidget> window_;
    QPointer<TForm1> form1_;
    QTimer* timer1_;
    Pinger pinger_;
    std::unique_ptr<WorkerPool> pool_;
    std::shared_ptr<Run> run_;
    std::thread feeder_;
    quint64 generation_ = 0;
    bool running_ = false;
    std::shared_ptr<std::atomic<int>> outstanding_;
    std::shared_ptr<std::atomic<int>> maxOutstanding_;
    std::shared_ptr<std::atomic<qint64>> sent_;
};

}  // namespace dz
