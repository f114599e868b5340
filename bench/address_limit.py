"""The address-space limit a bench sets on each of its children, checked once at its start: no
process can raise its hard limit, so under a lower one every child would fail to set its own.

    from address_limit import require_room_for_children
    require_room_for_children(3 * 2**30)
"""
import os
import resource
import sys


def require_room_for_children(limit):
    """Ends the bench with one line (status 1) when this process's hard address-space limit is
    below `limit` bytes."""
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    if hard != resource.RLIM_INFINITY and hard < limit:
        sys.exit(f"{os.path.basename(sys.argv[0])}: cannot raise the address-space limit of its children to "
                 f"{limit} bytes: this process's hard limit is {hard} bytes")
