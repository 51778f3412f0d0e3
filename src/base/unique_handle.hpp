#pragma once
// One owner for an operating-system handle: a descriptor, a HANDLE, a socket,
// a registry key, a WinHTTP handle. Move-only. The traits say which value
// means "no handle" and how a handle is let go:
//
//   struct FdTraits {
//     static int Invalid() noexcept { return -1; }
//     static void Close(int fd) noexcept { ::close(fd); }
//     // optional, when more than one value means "no handle":
//     static bool Valid(int fd) noexcept { return fd >= 0; }
//   };
//   using Fd = UniqueHandle<FdTraits>;
//
// Destruction calls Close. Every alias of this template says beside its
// traits whether that closes, kills or waits.

#include <utility>

namespace corvane {

template <class Traits>
class UniqueHandle {
 public:
  using Type = decltype(Traits::Invalid());

  UniqueHandle() noexcept = default;
  // Takes ownership; a value that means "no handle" leaves it empty.
  explicit UniqueHandle(Type h) noexcept : h_(IsValid(h) ? h : Traits::Invalid()) {}
  UniqueHandle(UniqueHandle&& other) noexcept : h_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  Type get() const noexcept { return h_; }
  explicit operator bool() const noexcept { return IsValid(h_); }

  // Gives the handle up without letting it go.
  Type release() noexcept { return std::exchange(h_, Traits::Invalid()); }
  // Lets the current handle go and takes `h`.
  void reset(Type h = Traits::Invalid()) noexcept {
    Type old = std::exchange(h_, IsValid(h) ? h : Traits::Invalid());
    if (IsValid(old)) Traits::Close(old);
  }
  // For functions that hand a new handle out through a pointer: lets the
  // current one go and returns where the new one is to be stored.
  Type* put() noexcept {
    reset();
    return &h_;
  }

 private:
  static bool IsValid(Type h) noexcept {
    if constexpr (requires { Traits::Valid(h); }) {
      return Traits::Valid(h);
    } else {
      return h != Traits::Invalid();
    }
  }

  Type h_ = Traits::Invalid();
};

// The traits of a library's object held by pointer and let go by one of the
// library's functions (its result, if any, is not looked at):
//
//   using ResultHandle = UniquePointer<PGresult, PQclear>;
template <class T, auto Release>
struct PointerTraits {
  static T* Invalid() noexcept { return nullptr; }
  static void Close(T* p) noexcept { Release(p); }
};
template <class T, auto Release>
using UniquePointer = UniqueHandle<PointerTraits<T, Release>>;

}  // namespace corvane
