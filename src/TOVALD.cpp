// The library is built from the module folders listed in Makevars:
//   entry/       routine table, initialisation and the call frame
//   model/       parameter layout, shared formulas, clamps and penalties
//   likelihood/  cluster integrands and the marginal log-likelihood
//   score/       cluster log-likelihood at a fixed effect and its score
//   estep/       node functions and E-step weight functions
//   mstep/       the Q1 and Q2 objectives
// This file only anchors the library at the top of src/: R CMD check
// warns of a src/ without a source file of its own.
