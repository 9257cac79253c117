// Error codes of our own, for conditions Linux has no errno value for. They
// live above every value the kernel uses; error_text() (messages.h) knows
// their texts.
#pragma once

// "Inappropriate file type or format": a file of another type than asked for.
constexpr int EFTYPE = 1079;
// "File owned by another user" and "File has more than one link": a pid file
// that someone else may have planted, who could write any pid into it, or a
// second name for a file whose contents the pid would replace.
constexpr int EOTHEROWNER = 1080;
constexpr int EMANYLINKS = 1081;
