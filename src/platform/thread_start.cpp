#include "platform/thread_start.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>

#include "platform/thread_priority.h"

namespace trlab::platform {

namespace {

struct LaunchRequest {
    std::function<void()> body;
    std::promise<std::thread> started;
};

// Creates threads on behalf of low-priority callers. Its own thread is created at the first
// thread start of any kind, which in the server is the main thread's start of the first
// worker, so it inherits normal priority. Should a low-priority thread come first after
// all, the launcher asks for normal priority itself (granted only with the privilege).
class ThreadLauncher {
  public:
    static ThreadLauncher& instance() {
        // Leaked on purpose: its thread outlives static destruction.
        static ThreadLauncher* launcher = new ThreadLauncher();
        return *launcher;
    }

    std::thread launch(std::function<void()> body) {
        LaunchRequest request{std::move(body), {}};
        std::future<std::thread> result = request.started.get_future();
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(&request);
        }
        wake_.notify_one();
        return result.get();  // rethrows the launcher's failure to create the thread
    }

  private:
    ThreadLauncher() {
        std::thread([this] { serve(); }).detach();
    }

    void serve() {
        setCurrentThreadName("ThreadLauncher");
        if (currentThreadNiceValue() > 0) {
            setCurrentThreadPriority(ThreadPriority::normal);
        }
        for (;;) {
            LaunchRequest* request = nullptr;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return !requests_.empty(); });
                request = requests_.front();
                requests_.pop_front();
            }
            try {
                request->started.set_value(std::thread(std::move(request->body)));
            } catch (...) {
                request->started.set_exception(std::current_exception());
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<LaunchRequest*> requests_;
};

}  // namespace

std::thread startThreadAtNormalPriority(std::function<void()> body) {
    ThreadLauncher& launcher = ThreadLauncher::instance();
    if (currentThreadNiceValue() <= 0) {
        return std::thread(std::move(body));  // inherits normal or better already
    }
    return launcher.launch(std::move(body));
}

}  // namespace trlab::platform
