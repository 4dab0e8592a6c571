// ResolverHook: OpenVPN's up and down command. Filled in with the DNS service.
int main() { return 0; }
