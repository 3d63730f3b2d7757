#pragma once

// Windows only: the COM pieces the WebView2 shell is built from. Handlers are small reference-
// counted objects around a function; an event is subscribed to in one call; an object WebView2
// creates asynchronously is waited for by pumping this thread's messages.

#include <windows.h>

#include <objbase.h>
#include <wrl/client.h>

#include <WebView2.h>

#include <functional>
#include <memory>
#include <utility>

namespace ardentis::com {

using Microsoft::WRL::ComPtr;

// One small COM object per callback: WebView2 holds a reference to each and calls Invoke.
template <typename Interface, const IID& interface_id, typename... Args>
class Callback final : public Interface {
  public:
    explicit Callback(std::function<HRESULT(Args...)> function) : m_function(std::move(function)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (::IsEqualIID(id, IID_IUnknown) || ::IsEqualIID(id, interface_id)) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_references; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --m_references;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return m_function(args...); }

  private:
    ~Callback() = default;
    std::function<HRESULT(Args...)> m_function;
    ULONG m_references = 1;
};

// The Callback that implements `Handler`, its arguments read off the handler's Invoke (on x64,
// the only target, STDMETHODCALLTYPE leaves the method's type as it is). MinGW has no __uuidof
// for the SDK's interfaces, so each one's IID is named.
template <typename Method>
struct InvokeOf;
template <typename Handler, typename... Args>
struct InvokeOf<HRESULT (Handler::*)(Args...)> {
    template <const IID& interface_id>
    using Implementation = Callback<Handler, interface_id, Args...>;
};

template <typename Handler, const IID& interface_id, typename Function>
ComPtr<Handler> make_handler(Function function) {
    using Implementation =
        typename InvokeOf<decltype(&Handler::Invoke)>::template Implementation<interface_id>;
    ComPtr<Handler> owned;
    owned.Attach(new Implementation(std::move(function)));
    return owned;
}

// Registers `function` for one event of `source` through its add_* method. The registration
// lasts as long as the source: nothing removes it.
template <const IID& interface_id, typename Source, typename Handler, typename Function>
HRESULT subscribe(Source* source, HRESULT (Source::*add)(Handler*, EventRegistrationToken*),
                  Function function) {
    EventRegistrationToken token;
    return (source->*add)(make_handler<Handler, interface_id>(std::move(function)).Get(), &token);
}

// The outcome of one asynchronous creation. Shared with its callback, which may still come after
// the window was closed and the wait given up.
template <typename Object>
struct Pending {
    bool done = false;
    HRESULT outcome = E_FAIL;
    ComPtr<Object> object;

    void complete(HRESULT result, Object* created) {
        outcome = SUCCEEDED(result) && created == nullptr ? E_UNEXPECTED : result;
        if (SUCCEEDED(outcome)) {
            object = created;
        }
        done = true;
    }
};

// Creation in WebView2 completes through callbacks posted to this thread's message queue; the
// queue is pumped here until it has. False: the loop was told to end first (the window was
// closed while the web view was still being made).
inline bool pump_until(const bool& done) {
    MSG message;
    while (!done) {
        if (::GetMessageW(&message, nullptr, 0, 0) <= 0) {
            return false;
        }
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    return true;
}

// What one creation came to: the object, or the HRESULT that failed (the start's or the
// completion's); `quit` when the loop was told to end before it completed.
template <typename Object>
struct Created {
    HRESULT result = E_FAIL;
    ComPtr<Object> object;
    bool quit = false;
};

// Creates a WebView2 object: `start` is handed the completion handler (of type `Completed`) and
// begins the creation, which then completes while this thread's messages are pumped.
template <typename Completed, const IID& interface_id, typename Object, typename Start>
Created<Object> create_pumped(Start start) {
    auto pending = std::make_shared<Pending<Object>>();
    auto completed =
        make_handler<Completed, interface_id>([pending](HRESULT result, Object* object) {
            pending->complete(result, object);
            return S_OK;
        });
    Created<Object> created;
    created.result = start(completed.Get());
    if (FAILED(created.result)) {
        return created;
    }
    if (!pump_until(pending->done)) {
        created.quit = true;
        return created;
    }
    created.result = pending->outcome;
    created.object = pending->object;
    return created;
}

struct ComApartment {
    HRESULT result = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ~ComApartment() {
        if (SUCCEEDED(result)) {
            ::CoUninitialize();
        }
    }
};

}  // namespace ardentis::com
