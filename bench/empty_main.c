/* The floor of the start-up measurements: a program that does nothing,
   built and linked as the shipped programs are. */
int main(void)
{
    return 0;
}
