/* The loader applies packed relative relocations only to a program that asks for the version
   promising them. This release of lld packs them but does not add that request; a reference
   to the version's own symbol does. The value is never read. */
__asm__(".symver vxm_glibc_relr, GLIBC_ABI_DT_RELR@GLIBC_ABI_DT_RELR");
extern char vxm_glibc_relr[];
__attribute__((used)) void* const vxm_relr_request = vxm_glibc_relr;
