/*
 * Runs the slice jobs of a filter graph on a small pool built on a mutex and two condition
 * variables. Attaching stores the executor in the graph's opaque pointer and installs the execute
 * callback. That callback publishes one batch in shared fields, bumps the generation to wake
 * workers, takes jobs itself and returns once none is unfinished. The fields are guarded by the
 * lock, which is dropped around each job. Freeing stops and joins the workers.
 */
#include "vextra_graph_exec.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/cpu.h>
}

namespace {
// The library's own bound for an automatic count.
constexpr int MAX_AUTO_THREADS = 16;
} // namespace

struct GraphExecutor {
    int nb_threads = 1;
    std::vector<std::thread> workers;
    std::mutex lock;
    std::condition_variable work;
    std::condition_variable done;
    bool stop = false;

    // The batch being run: jobs are taken in order by the workers and the
    // calling thread alike.
    unsigned generation = 0;
    AVFilterContext *ctx = nullptr;
    avfilter_action_func *func = nullptr;
    void *arg = nullptr;
    int *ret = nullptr;
    int nb_jobs = 0;
    // Next index to claim. It reaches nb_jobs while claimed jobs may still be running, so
    // completion is judged by unfinished instead.
    int next_job = 0;
    int unfinished = 0;

    // Runs jobs of the current batch until none is left; called with the
    // lock held, returns with it held.
    void run_jobs(std::unique_lock<std::mutex> &held)
    {
        // Claiming an index and copying the batch fields happen under the lock; the callback runs
        // without it, so other threads can claim jobs meanwhile.
        while (next_job < nb_jobs) {
            int job = next_job++;
            AVFilterContext *c = ctx;
            avfilter_action_func *f = func;
            void *a = arg;
            int *rets = ret;
            int n = nb_jobs;
            held.unlock();
            int r = f(c, a, job, n);
            held.lock();
            if (rets)
                rets[job] = r;
            if (--unfinished == 0)
                done.notify_all();
        }
    }

    void worker_main()
    {
        std::unique_lock<std::mutex> held(lock);
        unsigned seen = generation;
        while (true) {
            work.wait(held, [&] { return stop || generation != seen; });
            if (stop)
                return;
            // A worker that wakes late finds next_job already at nb_jobs and simply goes back to
            // waiting.
            seen = generation;
            run_jobs(held);
        }
    }
};

static int executor_execute(AVFilterContext *ctx, avfilter_action_func *func, void *arg,
                            int *ret, int nb_jobs)
{
    GraphExecutor *ex = static_cast<GraphExecutor *>(ctx->graph->opaque);
    if (nb_jobs <= 0)
        return 0;
    if (nb_jobs == 1 || ex->nb_threads <= 1) {
        for (int i = 0; i < nb_jobs; i++) {
            int r = func(ctx, arg, i, nb_jobs);
            if (ret)
                ret[i] = r;
        }
        // A failing job does not change this result; its code is reported through ret alone.
        return 0;
    }

    std::unique_lock<std::mutex> held(ex->lock);
    if (ex->workers.empty()) {
        // First split job of this graph: start the workers now.
        try {
            for (int i = 1; i < ex->nb_threads; i++)
                ex->workers.emplace_back([ex] { ex->worker_main(); });
        } catch (...) {
            // Whatever workers started share the jobs; the caller always does.
        }
    }
    ex->ctx = ctx;
    ex->func = func;
    ex->arg = arg;
    ex->ret = ret;
    ex->nb_jobs = nb_jobs;
    ex->next_job = 0;
    ex->unfinished = nb_jobs;
    ex->generation++;
    ex->work.notify_all();
    ex->run_jobs(held);
    // The batch fields and the caller's arg and ret must stay valid until the last callback
    // returns, not just until the last job is claimed.
    ex->done.wait(held, [&] { return ex->unfinished == 0; });
    return 0;
}

GraphExecutor *graph_executor_attach(AVFilterGraph *graph)
{
    int n = graph->nb_threads;
    if (n <= 0)
        n = av_cpu_count() + 1 < MAX_AUTO_THREADS ? av_cpu_count() + 1 : MAX_AUTO_THREADS;
    if (n <= 1 || !(graph->thread_type & AVFILTER_THREAD_SLICE))
        return nullptr;
    GraphExecutor *ex = new (std::nothrow) GraphExecutor;
    if (!ex)
        return nullptr;
    // The count includes the calling thread: on 8 cores an automatic count gives 9, hence up to 8
    // workers; on 32 cores it is capped at 16.
    ex->nb_threads = n;
    graph->nb_threads = n;
    graph->opaque = ex;
    graph->execute = executor_execute;
    return ex;
}

void graph_executor_free(GraphExecutor **pex)
{
    GraphExecutor *ex = *pex;
    if (!ex)
        return;
    {
        // Setting stop under the lock keeps a worker from missing the wake-up between testing its
        // condition and going to sleep. The joins must precede the delete, since workers use the
        // mutex and conditions inside the executor.
        std::lock_guard<std::mutex> held(ex->lock);
        ex->stop = true;
    }
    ex->work.notify_all();
    for (std::thread &t : ex->workers)
        t.join();
    delete ex;
    *pex = nullptr;
}
