#pragma once

// Registers, under the names the queued signals spell, the types that cross threads.
void registerMetaTypes();
