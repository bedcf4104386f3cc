"""qelbo_sdk: the parts of the SDK that ship in this package."""
