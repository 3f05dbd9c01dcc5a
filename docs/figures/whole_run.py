"""A simulated run through ionarc.pipeline: the kinetic-energy release of the
pairs it kept against the simulated one, with and without the cut on the
momentum sum."""

import dataclasses
import tempfile

import matplotlib.pyplot as plt
import numpy as np
import pyarrow.parquet as pq

from ionarc import pipeline, spectrometer

with tempfile.TemporaryDirectory() as tmp:
    run, truth = pipeline.simulate(tmp, 4000, files=2, seed=3, strays=1.5)
    kept = {}
    for label, cut in (("max_sqsum = 25 a.u.²", 25.0), ("no cut", None)):
        r = dataclasses.replace(run, combination=dataclasses.replace(run.combination, max_sqsum=cut))
        s = pipeline.run(r, output=f"{tmp}/{cut}.parquet", progress=False)
        best = pq.read_table(s.output).column("best")
        kept[label] = (spectrometer.ker(best), np.linalg.norm(spectrometer.momentum_sum(best), axis=1))

fig, (left, right) = plt.subplots(1, 2, figsize=(8.4, 3.3))
bins = np.linspace(0.0, 6.0, 121)
left.hist(truth.ker, bins, histtype="stepfilled", color="0.85", label="simulated")
for (label, (ker, _)), color in zip(kept.items(), ("C0", "C3")):
    left.hist(ker, bins, histtype="step", color=color, label=f"kept, {label}")
left.set_xlabel("kinetic-energy release (eV)")
left.set_ylabel("pairs per 0.05 eV")
left.legend(frameon=False, fontsize=8)
for (label, (_, psum)), color in zip(kept.items(), ("C0", "C3")):
    right.hist(psum, np.linspace(0, 30, 61), histtype="step", color=color, label=label)
right.set_xlabel("|momentum sum| of the pair (a.u.)")
right.set_ylabel("pairs")
right.set_yscale("log")
right.legend(frameon=False, fontsize=8)
fig.tight_layout()
