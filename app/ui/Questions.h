// The answers to the window's questions about found files.
#pragma once

namespace quorvik {

// Leaving results that are not saved (or a scan that still runs): save them
// first, let them go, or stay.
enum class LeaveChoice { save, discard, stay };

// Saving again into a folder that has some of the items already: skip those,
// save them once more (numbered copies), or cancel.
enum class AgainChoice { skip, saveAgain, cancel };

} // namespace quorvik
