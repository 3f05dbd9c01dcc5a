"""What the public modules share, written once: thread counts, the TOML
writer, the checks of description fields, and the pulse records with the
checked options of the constant-fraction discriminator.

Nothing here is public; the modules here import nothing else of ionarc but
its compiled modules, so that any public module may use them.
"""
