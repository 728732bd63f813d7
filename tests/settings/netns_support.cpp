// The namespace helpers of the network-layer tests, built into this program.
#include "../netns/netns_env.cpp"
#include "../netns/netns_fixture.cpp"
