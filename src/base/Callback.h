#pragma once

#include <cstddef>
#include <functional>
#include <utility>

template <class Signature> class Callback;

// An optional callback property of a service: set by its owner, run by the service when set.
// Used like the std::function it holds; tests can also learn when it is assigned, which is how
// they see the order in which the delegate wires its services.
template <class R, class... Args> class Callback<R(Args...)> {
public:
    using Function = std::function<R(Args...)>;

    Callback() = default;
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;

    Callback& operator=(Function function) {
        function_ = std::move(function);
        if (assigned_) assigned_();
        return *this;
    }
    Callback& operator=(std::nullptr_t) { return *this = Function(); }

    explicit operator bool() const { return bool(function_); }
    R operator()(Args... args) const { return function_(std::forward<Args>(args)...); }
    // A copy to keep or pass on.
    const Function& function() const { return function_; }

    // Runs after every assignment, on the assigning thread (tests).
    void onAssign(std::function<void()> observer) { assigned_ = std::move(observer); }

private:
    Function function_;
    std::function<void()> assigned_;
};
