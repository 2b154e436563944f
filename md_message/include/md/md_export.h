#pragma once

/// Marks what the shared library exports of namespace MD; everything else is hidden.
#define MD_EXPORT __attribute__((visibility("default")))
