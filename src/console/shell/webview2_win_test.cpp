// The WebView2 declarations against the runtime's documented method order: a
// call through a wrong slot would call another method of the runtime.

#include "console/shell/webview2_win.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace corvane::console::wv2 {
namespace {

// GCC (also for mingw-w64) uses the Itanium C++ ABI: a pointer to a virtual
// method holds 1 + the method's byte offset in the object's method table.
template <class C, class M>
int Slot(M C::*method) {
  struct {
    std::uintptr_t ptr;
    std::ptrdiff_t adjust;
  } raw;
  static_assert(sizeof(method) == sizeof(raw));
  std::memcpy(&raw, &method, sizeof raw);
  EXPECT_EQ(raw.ptr & 1u, 1u) << "not a virtual method";
  // IUnknown's three methods come first.
  return static_cast<int>((raw.ptr - 1) / sizeof(void*)) - 3;
}

// A method declared after all of I's: its slot is I's method count.
template <class I>
struct Probe : I {
  virtual void AfterLast();
};
template <class I>
int Count() {
  return Slot(&Probe<I>::AfterLast);
}

TEST(WebView2Declarations, InterfacesHaveTheirDocumentedMethodCounts) {
  // Declared: every method up to the last one the shell or its test double
  // uses. In brackets, the interface's full documented count.
  EXPECT_EQ(Count<ICoreWebView2>(), 55);                              // [58]
  EXPECT_EQ(Count<ICoreWebView2Controller>(), 23);                    // [23]
  EXPECT_EQ(Count<ICoreWebView2Environment>(), 5);                    // [5]
  EXPECT_EQ(Count<ICoreWebView2Settings>(), 14);                      // [18]
  EXPECT_EQ(Count<ICoreWebView2WebMessageReceivedEventArgs>(), 3);    // [3]
  EXPECT_EQ(Count<ICoreWebView2WebResourceRequestedEventArgs>(), 3);  // [5]
  EXPECT_EQ(Count<ICoreWebView2WebResourceRequest>(), 1);             // [7]
  EXPECT_EQ(Count<ICoreWebView2WebResourceResponse>(), 7);            // [7]
  EXPECT_EQ(Count<ICoreWebView2NavigationStartingEventArgs>(), 6);    // [7]
  EXPECT_EQ(Count<ICoreWebView2NewWindowRequestedEventArgs>(), 4);    // [8]
  EXPECT_EQ(Count<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(), 1);
  EXPECT_EQ(Count<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(), 1);
  EXPECT_EQ(Count<ICoreWebView2WebMessageReceivedEventHandler>(), 1);
  EXPECT_EQ(Count<ICoreWebView2WebResourceRequestedEventHandler>(), 1);
  EXPECT_EQ(Count<ICoreWebView2NavigationStartingEventHandler>(), 1);
  EXPECT_EQ(Count<ICoreWebView2NewWindowRequestedEventHandler>(), 1);
}

TEST(WebView2Declarations, MethodsTheShellCallsSitInTheirDocumentedSlots) {
  EXPECT_EQ(Slot(&ICoreWebView2::get_Settings), 0);
  EXPECT_EQ(Slot(&ICoreWebView2::Navigate), 2);
  EXPECT_EQ(Slot(&ICoreWebView2::add_NavigationStarting), 4);
  EXPECT_EQ(Slot(&ICoreWebView2::PostWebMessageAsJson), 29);
  EXPECT_EQ(Slot(&ICoreWebView2::add_WebMessageReceived), 31);
  EXPECT_EQ(Slot(&ICoreWebView2::add_NewWindowRequested), 41);
  EXPECT_EQ(Slot(&ICoreWebView2::add_WebResourceRequested), 52);
  EXPECT_EQ(Slot(&ICoreWebView2::AddWebResourceRequestedFilter), 54);

  EXPECT_EQ(Slot(&ICoreWebView2Controller::put_IsVisible), 1);
  EXPECT_EQ(Slot(&ICoreWebView2Controller::put_Bounds), 3);
  EXPECT_EQ(Slot(&ICoreWebView2Controller::MoveFocus), 9);
  EXPECT_EQ(Slot(&ICoreWebView2Controller::NotifyParentWindowPositionChanged), 20);
  EXPECT_EQ(Slot(&ICoreWebView2Controller::Close), 21);
  EXPECT_EQ(Slot(&ICoreWebView2Controller::get_CoreWebView2), 22);

  EXPECT_EQ(Slot(&ICoreWebView2Environment::CreateCoreWebView2Controller), 0);
  EXPECT_EQ(Slot(&ICoreWebView2Environment::CreateWebResourceResponse), 1);
  EXPECT_EQ(Slot(&ICoreWebView2Environment::get_BrowserVersionString), 2);

  EXPECT_EQ(Slot(&ICoreWebView2Settings::put_IsWebMessageEnabled), 3);
  EXPECT_EQ(Slot(&ICoreWebView2Settings::put_AreHostObjectsAllowed), 13);

  EXPECT_EQ(Slot(&ICoreWebView2WebMessageReceivedEventArgs::get_Source), 0);
  EXPECT_EQ(Slot(&ICoreWebView2WebMessageReceivedEventArgs::TryGetWebMessageAsString), 2);
  EXPECT_EQ(Slot(&ICoreWebView2WebResourceRequestedEventArgs::get_Request), 0);
  EXPECT_EQ(Slot(&ICoreWebView2WebResourceRequestedEventArgs::put_Response), 2);
  EXPECT_EQ(Slot(&ICoreWebView2WebResourceRequest::get_Uri), 0);
  EXPECT_EQ(Slot(&ICoreWebView2NavigationStartingEventArgs::get_Uri), 0);
  EXPECT_EQ(Slot(&ICoreWebView2NavigationStartingEventArgs::put_Cancel), 5);
  EXPECT_EQ(Slot(&ICoreWebView2NewWindowRequestedEventArgs::put_Handled), 3);
  EXPECT_EQ(Slot(&ICoreWebView2WebMessageReceivedEventHandler::Invoke), 0);
}

}  // namespace
}  // namespace corvane::console::wv2
