#include "ui_message.hpp"

#include <utility>

namespace bemlo_console::ui_message {

void UiDispatcher::attach(std::shared_ptr<UiSink> sink) {
    std::shared_ptr<UiSink> old;
    {
        const std::lock_guard lock(mutex_);
        old = std::exchange(sink_, std::move(sink));
    }
    // `old` is released here, outside the lock, in case its destructor takes time.
}

void UiDispatcher::detach() { attach(nullptr); }

bool UiDispatcher::dispatch(UiMessage message) {
    // The lock stays held across `post`, so `detach` cannot return while a post is under way.
    const std::lock_guard lock(mutex_);
    if (!sink_) return false;
    sink_->post(std::move(message));
    return true;
}

UiDispatcher& ui_dispatcher() {
    static auto* const dispatcher = new UiDispatcher;  // leaked on purpose, see the header
    return *dispatcher;
}

void dispatch_ui(UiMessage message) { (void)ui_dispatcher().dispatch(std::move(message)); }

}  // namespace bemlo_console::ui_message
