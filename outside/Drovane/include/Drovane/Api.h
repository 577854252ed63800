// Marks what the core library exports. Needed because the plug-in is built with hidden
// visibility: without it the plug-in would treat these classes' vtables, type information
// and static members as its own hidden symbols.
#pragma once

#define DROVANE_API __attribute__((visibility("default")))
