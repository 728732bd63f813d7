/*
 * Runs the batch latency test over every listed line and the seven-echo single test of the chosen
 * line. A batch start creates a shared Run, hands it a snapshot of the list's rows and starts a
 * feeding thread. The feeder queues one echo task per row on the worker pool, pausing between
 * rows, and at the end of each pass posts endOfPass to the GUI thread, which sorts the list and
 * hands over the next snapshot. Workers post each reply back through applyResult, which drops
 * results of a run whose generation is no longer current. endRun must come before a new run and
 * before destruction: it clears the run's flags, wakes the feeder, drops queued tasks and joins
 * the thread.
 */
#include "lines/latencytester.h"

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QEventLoop>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "core/language.h"
#include "core/session.h"
#include "lines/inidocument.h"
#include "lines/linetree.h"
#include "lines/speedtestdialog.h"
#include "lines/workerpool.h"
#include "platform/clock.h"
#include "platform/ui.h"
#include "system/codecs.h"
#include "ui/maincontrols.h"

namespace dz {

namespace {

// Thread bounds handed to the worker pool's constructor.
constexpr int kMinWorkers = 10;
constexpr int kMaxWorkers = 40;
// Pause before each queued row and after an empty snapshot; unscaled, 100 rows take at least 5 s
// of pauses per pass.
constexpr int kFeedPauseMs = 50;
constexpr int kResortMs = 2000;
// Echoes sent by one single test.
constexpr int kSingleRequests = 7;

struct Target {
    quint64 id;
    QString ip;
};

// compare_exchange_weak reloads `seen` on failure, so the loop ends once the store succeeds or
// another thread holds a value at least as large; with max 5 and threads storing 7 and 6, the
// loser retries against the new value and stops if it is not larger.
void raiseMax(std::atomic<int>& max, int value) {
    int seen = max.load();
    while (value > seen && !max.compare_exchange_weak(seen, value)) {
    }
}

}  // namespace

// One batch test from its start to its stop. Shared by the GUI thread, the
// feeding thread and the workers; only the atomics and the members guarded
// by `m` are touched off the GUI thread.
struct LatencyTester::Run {
    // Copied from generation_ at start; posted results and end-of-pass calls carry it, so those of
    // an ended run fail the checks on the GUI thread.
    quint64 generation = 0;
    // Cleared by endRun; the feeder and every task check it before doing work.
    std::atomic<bool> active{true};
    // Its address goes to every echo through EchoOptions::cancel; endRun sets it together with
    // clearing `active`.
    std::atomic<bool> cancel{false};
    std::mutex m;
    std::condition_variable cv;
    std::vector<Target> snapshot;  // the rows of the next pass
    // Set by handOverSnapshot and cleared when the feeder takes the rows; the feeder waits on `cv`
    // for it.
    bool snapshotReady = false;
    std::unordered_set<quint64> pending;  // rows with a task queued or running
};

// The counters are shared pointers so each queued task holds its own reference; the default pinger
// calls icmp::echo.
LatencyTester::LatencyTester(MainControls& c, LineTree& tree, QWidget* window, QObject* parent)
    : QObject(parent),
      c_(c),
      tree_(tree),
      window_(window),
      timer1_(new QTimer(this)),
      pinger_([](const QString& host, const icmp::EchoOptions& o) { return icmp::echo(host, o); }),
      pool_(std::make_unique<WorkerPool>(kMinWorkers, kMaxWorkers)),
      outstanding_(std::make_shared<std::atomic<int>>(0)),
      maxOutstanding_(std::make_shared<std::atomic<int>>(0)),
      sent_(std::make_shared<std::atomic<qint64>>(0)) {
    timer1_->setObjectName(QStringLiteral("Timer1"));
    connect(timer1_, &QTimer::timeout, this, [this] { Timer1Timer(); });

    // The speed-test window is parented to the main window; form1_ is a QPointer and reads null
    // once that window deletes it.
    form1_ = new TForm1(window);
    form1_->lineSelectorText = [this] { return c_.IPAddrTxt->currentText(); };
    form1_->retry = [this] { cesuClick(); };

    connect(c_.btn_speed, &QPushButton::clicked, this, [this] { btn_speedClick(); });
    connect(c_.cesu, &QPushButton::clicked, this, [this] { cesuClick(); });
    connect(&tree_, &LineTree::speedTestRequested, this, [this] { cesuClick(); });
}

LatencyTester::~LatencyTester() {
    // Joining the feeder first means no task is submitted after the pool shuts down.
    endRun();
    pool_->shutdown();
}

// Negative times give 0; integer division rounds down, e.g. 57 ms gives 513 / 10 = 51.
int LatencyTester::delayFromRtt(int rttMs) {
    return rttMs < 0 ? 0 : rttMs * 9 / 10;
}

QString LatencyTester::failureText() {
    return msg(QStringLiteral("Unknown"), QStringLiteral("禁ping"));
}

TForm1* LatencyTester::Form1() const {
    return form1_;
}

int LatencyTester::outstanding() const {
    return outstanding_->load();
}
int LatencyTester::maxOutstanding() const {
    return maxOutstanding_->load();
}
qint64 LatencyTester::requestsSent() const {
    return sent_->load();
}
int LatencyTester::poolThreads() const {
    return pool_->threadCount();
}

void LatencyTester::setCaption() {
    c_.btn_speed->setText(running_ ? msg(QStringLiteral("Pause Speed"), QStringLiteral("暂停测速"))
                                   : msg(QStringLiteral("Bat Speed"), QStringLiteral("批量测速")));
}

void LatencyTester::retranslate() {
    setCaption();
}

// An empty line selector only takes focus. While running, a click stops the test like stopBatch
// but sorts the list once more before ending the run.
void LatencyTester::btn_speedClick() {
    if (c_.IPAddrTxt->currentText().trimmed().isEmpty()) {
        c_.IPAddrTxt->setFocus();
        return;
    }
    if (running_) {
        state().comm.speedtesting = false;
        running_ = false;
        setCaption();
        tree_.sort();
        endRun();
        timer1_->stop();
        return;
    }
    startBatch();
}

void LatencyTester::stopBatch() {
    state().comm.speedtesting = false;
    running_ = false;
    setCaption();
    endRun();
    timer1_->stop();
}

void LatencyTester::startBatch() {
    endRun();  // a feeding thread left from an outside stop
    tree_.setSortState(1, Qt::AscendingOrder);
    state().comm.speedtesting = true;
    // The pool figures restart at zero for every batch.
    outstanding_->store(0);
    maxOutstanding_->store(0);
    sent_->store(0);
    // A fresh Run with a new generation makes results still posted by the previous run fail the
    // generation checks.
    run_ = std::make_shared<Run>();
    run_->generation = ++generation_;
    // The first snapshot is ready before the feeder starts, so its first wait ends at once.
    handOverSnapshot();
    // The thread holds its own reference to the run and a copy of the pinger, so run_.reset or a
    // later setPinger does not touch the running pass.
    feeder_ = std::thread([this, run = run_, pinger = pinger_] { feed(run, pinger); });
    running_ = true;
    setCaption();
    timer1_->start(clock::scaled(kResortMs));
}

void LatencyTester::endRun() {
    if (run_) {
        {
            // The flags change under the mutex so the feeder cannot check its predicate and then
            // start waiting after the notify.
            std::lock_guard<std::mutex> lock(run_->m);
            run_->active = false;
            run_->cancel = true;  // requests still waiting: their results are dropped anyway
        }
        run_->cv.notify_all();
        pool_->clearQueue();  // tasks not started yet are dropped
    }
    // With no run it only joins a thread left joinable; tasks already running keep the Run alive
    // through their own reference.
    if (feeder_.joinable()) feeder_.join();
    run_.reset();
}

// Ids and addresses are taken in the list's current order; a snapshot the feeder has not taken yet
// is replaced.
void LatencyTester::handOverSnapshot() {
    const LineTreeModel* m = tree_.model();
    std::vector<Target> rows;
    rows.reserve(static_cast<size_t>(m->rowCount()));
    for (int r = 0; r < m->rowCount(); ++r) rows.push_back(Target{m->rowId(r), m->row(r).ip});
    {
        std::lock_guard<std::mutex> lock(run_->m);
        run_->snapshot = std::move(rows);
        run_->snapshotReady = true;
    }
    run_->cv.notify_all();
}

void LatencyTester::feed(std::shared_ptr<Run> run, Pinger pinger) {
    const auto pause = std::chrono::milliseconds(clock::scaled(kFeedPauseMs));
    icmp::EchoOptions options;  // 56 data bytes, TTL 64
    options.timeoutMs = clock::scaled(4000);
    options.cancel = &run->cancel;
    // Local copies of the counter pointers are captured into every task.
    auto outstanding = outstanding_;
    auto maxOutstanding = maxOutstanding_;
    auto sent = sent_;
    const quint64 generation = run->generation;

    // The mutex is held except while submitting; wait and wait_for release it during their pauses.
    std::unique_lock<std::mutex> lock(run->m);
    for (;;) {
        run->cv.wait(lock, [&] { return !run->active || run->snapshotReady; });
        if (!run->active) return;
        std::vector<Target> rows = std::move(run->snapshot);
        run->snapshot.clear();
        run->snapshotReady = false;
        // An empty snapshot still pauses once, so a run without rows posts endOfPass at most once
        // per pause instead of spinning.
        if (rows.empty()) {
            if (run->cv.wait_for(lock, pause, [&] { return !run->active.load(); })) return;
        }
        for (const Target& t : rows) {
            if (!run->active) return;
            // endRun ends this pause early through `cv`.
            if (run->cv.wait_for(lock, pause, [&] { return !run->active.load(); })) return;
            // A row whose previous task has not ended is left for the next pass.
            if (!run->pending.insert(t.id).second) continue;
            // Unlocked while submitting so finishing workers can take the mutex to erase their
            // rows from `pending`.
            lock.unlock();
            pool_->submit([this, run, t, pinger, options, outstanding, maxOutstanding, sent] {
                // A task of an ended run only removes its row from `pending`.
                if (!run->active) {
                    std::lock_guard<std::mutex> l(run->m);
                    run->pending.erase(t.id);
                    return;
                }
                // `outstanding` counts tasks inside the echo call; raiseMax keeps the highest
                // count seen since the start.
                raiseMax(*maxOutstanding, ++*outstanding);
                ++*sent;
                icmp::EchoResult r = pinger(t.ip, options);
                --*outstanding;
                {
                    std::lock_guard<std::mutex> l(run->m);
                    run->pending.erase(t.id);
                }
                // The GUI thread checks the generation again, since a new run may start before the
                // posted call executes.
                if (!run->active || r.status == icmp::Status::Cancelled) return;
                const quint64 gen = run->generation;
                QMetaObject::invokeMethod(
                    this, [this, gen, id = t.id, r] { applyResult(gen, id, r); },
                    Qt::QueuedConnection);
            });
            lock.lock();
        }
        // End of a pass: the GUI thread sorts the list and hands over its rows.
        QMetaObject::invokeMethod(
            this, [this, generation] { endOfPass(generation); }, Qt::QueuedConnection);
    }
}

// A pass of an ended run is ignored. If `speedtesting` was cleared from outside the batch stops
// here; otherwise the sorted order becomes the next snapshot, which ends the feeder's wait.
void LatencyTester::endOfPass(quint64 generation) {
    if (!run_ || run_->generation != generation || !running_) return;
    if (!state().comm.speedtesting) {
        stopBatch();
        return;
    }
    tree_.sort();
    handOverSnapshot();
}

void LatencyTester::applyResult(quint64 generation, quint64 rowId, const icmp::EchoResult& r) {
    if (!run_ || run_->generation != generation || !running_ || !state().comm.speedtesting) return;
    const bool ok = r.status == icmp::Status::Reply;
    const QString delay =
        ok ? QString::number(delayFromRtt(static_cast<int>(std::floor(r.rttMs)))) : failureText();
    // resultApplied is emitted only when setDelay returns true.
    if (tree_.model()->setDelay(rowId, delay, !ok)) emit resultApplied(rowId);
}

void LatencyTester::Timer1Timer() {
    if (!running_) {
        timer1_->stop();
        return;
    }
    if (!state().comm.speedtesting) {  // cleared from outside (connect, close)
        stopBatch();
        return;
    }
    tree_.sort();
}

// The thread captures locals by reference, so the join before returning keeps them alive.
icmp::EchoResult LatencyTester::pingOffThread(const QString& host,
                                              const icmp::EchoOptions& options) {
    // The request waits on its own thread while the window keeps painting;
    // clicks wait until the request has ended.
    icmp::EchoResult result;
    QEventLoop loop;
    std::atomic<bool> done{false};
    const Pinger pinger = pinger_;
    std::thread t([&] {
        result = pinger(host, options);
        done = true;
        QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
    });
    // If the reply came before exec, the loop is skipped; the posted quit goes to a loop that is
    // never run.
    if (!done) loop.exec(QEventLoop::ExcludeUserInputEvents);
    t.join();
    return result;
}

void LatencyTester::cesuClick() {
    // Text containing that phrase, or only white space, moves focus instead of testing.
    const QString chosen = c_.IPAddrTxt->currentText();
    if (chosen.contains(QStringLiteral("选择服务器"), Qt::CaseInsensitive) ||
        chosen.trimmed().isEmpty()) {
        c_.IPAddrTxt->setFocus();
        return;
    }
    const IniDocument* doc = state().comm.lineini.get();
    const QString entry = doc ? doc->value(c_.AreaTxt2->currentText(), chosen) : QString();
    if (entry.isEmpty()) {
        msgbox::plain(c_.client,
                      msg(QStringLiteral("Error occurred, please close the program to run"),
                          QStringLiteral("发生错误，请关闭程序再重新运行")));
        return;
    }
    // The first of at most five comma fields of the entry, decoded, is the address pinged.
    const QString address = decodeaddr(splitfields(entry, QStringLiteral(","), 5).value(0));

    // The form is checked again after every nested event loop, since closing the main window can
    // delete it.
    QPointer<TForm1> form = form1_;
    if (!form) return;
    form->ListBox1->clear();
    if (window_) form->move(window_->pos() + QPoint(300, 20));
    form->show();
    form->ICMP.Host = address;
    form->ICMP.ReceiveTimeout = 1000;

    QPointer<LatencyTester> self(this);
    QPointer<QPushButton> cesu(c_.cesu);
    // Disabled for the whole series, so clicks handled by processEvents cannot start a nested
    // series.
    cesu->setEnabled(false);
    for (int i = 0; i < kSingleRequests; ++i) {
        icmp::EchoOptions o;
        o.dataSize = form->ICMP.PacketSize;
        o.timeoutMs = clock::scaled(form->ICMP.ReceiveTimeout);
        const icmp::EchoResult r = pingOffThread(form->ICMP.Host, o);
        // Returns at once if the tester or the form was deleted during the wait; the button is
        // then left as is.
        if (!self || !form) return;
        // An error of the echo client (no address, no socket, no route) ends
        // the series; a time-out is a reply line like any other.
        if (r.status != icmp::Status::Reply && r.status != icmp::Status::TimedOut) break;
        form->ICMPReply(r);
        // Lets the new reply line paint before the next echo.
        QCoreApplication::processEvents();
        if (!self || !form) return;
    }
    if (cesu) cesu->setEnabled(true);
}

}  // namespace dz
