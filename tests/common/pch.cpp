// The translation unit that builds the tests' precompiled headers
// (cmake/LumoTests.cmake); it holds nothing of its own.
