// The namespace fixture of the route and DNS tests, shared with this program.
#include "../netns/netns_env.cpp"
#include "../netns/netns_fixture.cpp"
