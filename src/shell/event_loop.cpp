#include "shell/event_loop.h"

#include <glib.h>

namespace ostmere {

struct MainEventLoop::Core {
    std::shared_ptr<EventChannel> channel = std::make_shared<EventChannel>();
    GMainLoop* loop = nullptr;
    LoopHandler* handler = nullptr;
    bool exit_requested = false;

    void apply(LoopControl control) {
        if (control != LoopControl::exit) return;
        exit_requested = true;
        if (loop != nullptr) g_main_loop_quit(loop);
    }

    void dispatch() {
        if (handler == nullptr || exit_requested) return;
        // Events posted while these are handled get their own dispatch.
        for (LauncherEvent& event : channel->take_all()) {
            apply(handler->handle_event(event));
            if (exit_requested) return;
        }
    }
};

namespace {

// The idle source's data: the loop's core, if it still exists. Only the main
// thread creates and destroys the core and runs the source, so locking the
// weak pointer there cannot race with the core's destruction.
using CoreRef = std::weak_ptr<MainEventLoop::Core>;

gboolean dispatch_source(gpointer data) {
    if (auto core = static_cast<CoreRef*>(data)->lock()) core->dispatch();
    return G_SOURCE_REMOVE;
}

void free_core_ref(gpointer data) {
    delete static_cast<CoreRef*>(data);
}

}  // namespace

MainEventLoop::MainEventLoop() : core_(std::make_shared<Core>()) {
    core_->loop = g_main_loop_new(nullptr, FALSE);
    CoreRef weak = core_;
    // g_idle_add_full attaches to the global default context and wakes it;
    // it is safe from any thread.
    core_->channel->set_wake([weak] {
        g_idle_add_full(G_PRIORITY_DEFAULT, dispatch_source, new CoreRef(weak), free_core_ref);
    });
}

MainEventLoop::~MainEventLoop() {
    core_->channel->close();
    g_main_loop_unref(core_->loop);
}

EventSender MainEventLoop::sender() const {
    return EventSender(core_->channel);
}

void MainEventLoop::run(LoopHandler& handler) {
    attach(&handler);
    if (!core_->exit_requested) g_main_loop_run(core_->loop);
    attach(nullptr);
}

void MainEventLoop::deliver_close_request() {
    if (core_->handler == nullptr || core_->exit_requested) return;
    core_->apply(core_->handler->handle_close_request());
}

void MainEventLoop::attach(LoopHandler* handler) {
    core_->handler = handler;
    if (handler == nullptr) return;
    // Events may have been queued before a handler was there to take them.
    CoreRef weak = core_;
    g_idle_add_full(G_PRIORITY_DEFAULT, dispatch_source, new CoreRef(weak), free_core_ref);
}

bool MainEventLoop::exit_requested() const {
    return core_->exit_requested;
}

}  // namespace ostmere
