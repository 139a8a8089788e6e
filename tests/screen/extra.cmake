# Suites with Avahi, a private bus or a real Secret Service (see tests/CMakeLists.txt).
set(system_suites AvahiDiscovery DisplayState RealSecretStore)
