// Engine core library (filled by the engine sources).
namespace dz_trainer {}
