// Error codes of our own, for conditions Linux has no errno value for. They
// live above every value the kernel uses; error_text() (messages.h) knows
// their texts.
#pragma once

// "Inappropriate file type or format": a file of another type than asked for.
constexpr int EFTYPE = 1079;
