#pragma once

// The deleter for a std::unique_ptr that owns an object of a C library,
// which frees it with a function of its own:
//
//   using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;

namespace qm {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

}  // namespace qm
