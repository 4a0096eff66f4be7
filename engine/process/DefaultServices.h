// The services of the default application, as the program wires them.
#pragma once

// Gives core::Sys the default application's services: the platform,
// communication and mods services, in that order. Called once by the
// engine thread before the first run (and by tests that run Sys::run).
void registerDefaultServices();
