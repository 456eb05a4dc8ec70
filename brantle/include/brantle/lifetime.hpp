// SPDX-License-Identifier: MIT
// Lifetime annotations: with clang they let the compiler warn when a view
// outlives the value it views (-Wdangling); other compilers see nothing.
#pragma once

/// \addtogroup addresses
/// @{

#if defined(__clang__) && defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::lifetimebound)
/// The returned value refers to this object (or argument): it must not outlive it.
#define BRANTLE_LIFETIMEBOUND [[clang::lifetimebound]]
#endif
#if __has_cpp_attribute(gsl::Owner) && __has_cpp_attribute(gsl::Pointer)
/// A type that owns the bytes its views refer to.
#define BRANTLE_OWNER [[gsl::Owner]]
/// A type that refers to bytes owned elsewhere.
#define BRANTLE_POINTER [[gsl::Pointer]]
#endif
#endif

#ifndef BRANTLE_LIFETIMEBOUND
#define BRANTLE_LIFETIMEBOUND
#endif
#ifndef BRANTLE_OWNER
#define BRANTLE_OWNER
#endif
#ifndef BRANTLE_POINTER
#define BRANTLE_POINTER
#endif

/// @}
